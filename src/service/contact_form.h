// A contact form: POST on its path checks a contact request, its proof of work when
// one is asked for, and its captcha answer, removes the captcha's picture, judges the
// spam traps, has rspamd check the composed mail when configured, and hands it to the outbox.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "captcha/store.h"
#include "http/server.h"
#include "service/contact_mail.h"
#include "service/outbox.h"
#include "service/shared.h"
#include "service/spam.h"

namespace contactd {

class ContactForm {
  public:
    struct Settings {
        std::string path = "/api/contact/send";
        std::chrono::nanoseconds lifetime{0};     // of a captcha, for its proof of work
        bool picture = true;                      // false: no digits to answer
        std::string honeypotField;                // "": no honeypot
        std::chrono::nanoseconds minFillTime{0};  // not positive: no time trap
        bool counted = false;  // one of several forms: counters of its own, under its path
    };

    ContactForm(Settings settings, ContactMailer mailer, Outbox& outbox, Shared shared);
    ContactForm(const ContactForm&) = delete;
    ContactForm& operator=(const ContactForm&) = delete;

    const std::string& Path() const { return settings_.path; }
    void Routes(http::Router& router);

    // Answers 405, 400, 418, 500 while the captcha store is unreachable, or the outbox's
    // 400 / 200 (with a mail queue, 200 also when the mail was kept for a later attempt);
    // with the proof of work also 409 and a fresh challenge when the price rose since the
    // captcha's, and 503 when its proof could not be checked in time.
    boost::asio::awaitable<void> HandleSend(http::Response& w, const http::Request& r);

  private:
    // The captcha's judgement of a request: the status to refuse it with, or 0 and the
    // captcha's entry as the store found it.
    struct Judged {
        unsigned refusal = 0;
        std::optional<captcha::Entry> entry;
    };
    // Judges the captcha `id` with the `typed` digits, then its proof of work `nonce`.
    boost::asio::awaitable<Judged> judgeAnswer(std::string id, std::optional<std::string> typed,
                                               std::string nonce);
    // True when the traps catch a correctly answered message: counted and dropped.
    bool trapped(bool honeypotFilled, const captcha::Entry& entry);

    // The form's own counters, labelled with its path.
    struct Counters {
        Metrics::Counter sent;     // the mail server took the mail
        Metrics::Counter queued;   // kept for a later attempt
        Metrics::Counter refused;  // not handed over: the visitor heard 400
        Metrics::Counter honeypot;
        Metrics::Counter tooFast;
    };
    static Counters registerCounters(Metrics& metrics, const std::string& path);

    const Settings settings_;
    const ContactMailer mailer_;
    std::optional<Counters> counters_;  // nothing: the only form
    SpamTraps traps_;
    Outbox& outbox_;
    Shared shared_;
};

}  // namespace contactd
