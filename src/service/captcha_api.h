// The captcha endpoints: POST /api/captcha/new issues a captcha and writes its
// picture; POST /api/captcha/audio (when offered) writes its digits spoken.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/server.h"
#include "puzzle/puzzle.h"
#include "service/shared.h"
#include "store/store.h"

namespace contactd {

class CaptchaApi {
  public:
    struct Settings {
        int64_t length = 6;
        int64_t width = 240;
        int64_t height = 80;
        std::chrono::nanoseconds lifetime{0};
        bool audio = false;  // offer the audio endpoint
        std::string language = "en";
        bool picture = true;  // false: the proof of work alone, no picture and no digits
    };

    static constexpr std::string_view newPath = "/api/captcha/new";
    static constexpr std::string_view audioPath = "/api/captcha/audio";

    CaptchaApi(Settings settings, Shared shared);
    CaptchaApi(const CaptchaApi&) = delete;
    CaptchaApi& operator=(const CaptchaApi&) = delete;

    void Routes(http::Router& router);

    // POST /api/captcha/new: issues a captcha and writes its picture.
    boost::asio::awaitable<void> HandleNew(http::Response& w, const http::Request& r);
    // POST /api/captcha/audio: writes the audio of a live captcha beside its picture.
    boost::asio::awaitable<void> HandleAudio(http::Response& w, const http::Request& r);

  private:
    // Issues a new captcha: its digits, its challenge `pow` when there is one, or both.
    boost::asio::awaitable<base::Result<store::Issued>> issueCaptcha(
        std::optional<puzzle::Challenge> pow);

    const Settings settings_;
    Shared shared_;
};

}  // namespace contactd
