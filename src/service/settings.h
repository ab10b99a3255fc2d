// The service's settings, decoded once at start-up from the checked configuration into
// what each part takes: typed values, durations as std::chrono, nothing left to parse.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/smtp.h"
#include "service/captcha_api.h"
#include "service/config.h"
#include "service/contact_form.h"
#include "service/contact_mail.h"
#include "service/content_check.h"

namespace contactd {

struct ServiceSettings {
    CaptchaApi::Settings captcha;
    // Each form with its own path, traps and mail; the service builds one.
    struct Form {
        ContactForm::Settings settings;
        ContactMailer mailer;
    };
    std::vector<Form> forms;
    // The account every mail goes out through.
    mail::Account account;
    mail::Limits limits;

    struct PictureFiles {
        std::string directory;
        std::chrono::nanoseconds lifetime{0};
        int64_t maxLive = 0;  // 0: no cap
        bool sweep = false;
    } pictures;
    // The proof of work's difficulty floor and ceiling; floor 0: no proof of work.
    uint64_t proofOfWorkFloor = 0;
    uint64_t proofOfWorkCeiling = 0;
    bool observed = false;                               // a metrics listener is configured
    std::optional<ContentCheck::Settings> contentCheck;  // rspamd_url given

    // The routes the metrics tell apart; every other path counts as one.
    std::vector<std::string> EndpointPaths() const;
};

// `config` passed the checks.
ServiceSettings DecodeSettings(const Config& config);

}  // namespace contactd
