// What the server adds to every answer (Date, Content-Length, the reason phrase), and the
// server's own plain-text answers.
#pragma once

#include <boost/beast/http/status.hpp>
#include <ctime>
#include <string>

#include "http/server.h"

namespace http {

// The standard reason phrase of `code`, also for the registered codes Beast
// lacks (418 "I'm a teapot"); "status code <code>" for an unregistered one.
std::string ReasonPhrase(unsigned code);

// "Mon, 02 Jan 2006 15:04:05 GMT" for `t`.
std::string HttpDate(std::time_t t);

// Completes `w` before it is sent: a Date header unless the handler set one, a
// Content-Length for the whole body (answers are never chunked; statuses that carry no body
// lose it), and the standard reason phrase where Beast lacks one (418 "I'm a teapot").
void FinishAnswer(Response& w);

// Appends the bytes of `w` to `out`: status line, fields, blank line and, unless
// `headerOnly`, the body. Call FinishAnswer first. One contiguous buffer is written with one
// system call, and costs far less than Beast's serializer for small answers.
void SerializeAnswer(const Response& w, bool headerOnly, std::string& out);

// Fills `w` with a plain-text answer "<code> <reason>\n" (Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff").
void SetTextAnswer(Response& w, unsigned code, std::string body);

// The answer to a request the server itself refuses (400, 413, 431): plain text, and the
// connection closes after it.
Response RefusalAnswer(boost::beast::http::status status);

}  // namespace http
