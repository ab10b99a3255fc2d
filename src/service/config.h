// The service's configuration: one TOML file read once at start-up.
#pragma once

#include <cstdint>
#include <string>

namespace contactd {

// One field per configuration key, in the order they are decoded and checked.
struct conf {
    std::string BindHost = "127.0.0.1";
    int64_t BindPort = 8000;
    std::string SMTPHost;
    int64_t SMTPPort = 0;
    std::string SMTPUsername;
    std::string SMTPPassword;
    std::string SMTPReceiver;
    std::string CaptchaDirectory;
    int64_t CaptchaLength = 6;
    int64_t CaptchaWidth = 240;
    int64_t CaptchaHeight = 80;
    int64_t CaptchaExpiration = 3600000000000;  // nanoseconds: one hour
};

// The process-wide configuration: presets until ParseFile loads the file;
// read-only once the listener opens.
extern conf Conf;

// Loads and checks the file at `path` into Conf. Prints every problem on
// standard error and returns false when the service must not start.
bool ParseFile(const std::string& path);

}  // namespace contactd
