// The request core's trace hook and its one line printer.
#include <cstdio>

#include <viro/openid_connect.h>

extern "C" void logger(const char*, const char*) {}

extern "C" int print(const char* label, const char* value) {
    return std::printf("%s%s\n", label ? label : "", value ? value : "");
}
