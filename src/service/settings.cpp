// The one place the configuration's values become the parts' settings.
#include "service/settings.h"

#include <algorithm>
#include <utility>

namespace contactd {

ServiceSettings DecodeSettings(const Config& config) {
    const std::chrono::nanoseconds lifetime(config.CaptchaExpiration);
    ServiceSettings s{
        .captcha = {.length = config.CaptchaLength,
                    .width = config.CaptchaWidth,
                    .height = config.CaptchaHeight,
                    .lifetime = lifetime,
                    .audio = config.CaptchaAudio,
                    .language = config.CaptchaAudioLanguage,
                    .picture = config.CaptchaPicture},
        .forms = {},
        .account = {},
        .limits = {},
        .pictures = {.directory = config.CaptchaDirectory,
                     .lifetime = lifetime,
                     .maxLive = config.CaptchaMaxLive,
                     .sweep = config.CaptchaDirectorySweep},
        // The checks guarantee both are positive when the floor is.
        .proofOfWorkFloor = static_cast<uint64_t>(std::max<int64_t>(config.CaptchaProofOfWork, 0)),
        .proofOfWorkCeiling =
            static_cast<uint64_t>(std::max<int64_t>(config.CaptchaProofOfWorkMax, 0)),
        .observed = config.MetricsEndpoint.has_value(),
        .contentCheck = {},
    };
    if (config.RspamdEndpoint) {
        s.contentCheck = ContentCheck::Settings{
            .server = {.address = *config.RspamdEndpoint,
                       .password = config.RspamdPassword,
                       .timeout = std::chrono::nanoseconds(config.RspamdTimeout)},
            .helo = {},
            .clientAddressHeader = config.ClientAddressHeader};
    }
    ContactMailer mailer(config);
    s.account = mailer.Account();
    s.limits = mailer.ExchangeLimits();
    // rspamd hears the name the mail-out greets the mail server with.
    if (s.contentCheck) s.contentCheck->helo = s.account.clientName;
    s.forms.push_back({.settings = {.path = "/api/contact/send",
                                    .lifetime = lifetime,
                                    .picture = config.CaptchaPicture,
                                    .honeypotField = config.HoneypotField,
                                    .minFillTime = std::chrono::nanoseconds(config.MinFillTime)},
                       .mailer = std::move(mailer)});
    return s;
}

std::vector<std::string> ServiceSettings::EndpointPaths() const {
    std::vector<std::string> paths{std::string(CaptchaApi::newPath)};
    for (const Form& form : forms) paths.push_back(form.settings.path);
    if (captcha.audio) paths.emplace_back(CaptchaApi::audioPath);
    return paths;
}

}  // namespace contactd
