// Fuzz target: the command-line parser, with the input split on NUL bytes into arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(current);

    base::FlagSet flags("contactd");
    flags.String("c", "server.conf", "Config file");
    base::FlagOutcome out = flags.Parse(args);
    const std::string usage = flags.Usage();
    if (out.proceed) {
        if (out.status != 0 || !out.output.empty() || out.rest.size() > args.size()) std::abort();
    } else {
        // Help prints the usage text alone; an error puts one line before it.
        bool endsWithUsage =
            out.output.size() >= usage.size() &&
            out.output.compare(out.output.size() - usage.size(), usage.size(), usage) == 0;
        if (!endsWithUsage || (out.status != 0 && out.status != 2)) std::abort();
        if (out.status == 0 && out.output != usage) std::abort();
    }
    return 0;
}
