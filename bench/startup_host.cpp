// The host side of the start-up benchmark: a program that does nothing but
// initialize the library with the store its first argument names, then
// exits. With "--threads" it prints the names of the threads it has left
// once initialize() has returned and the start-up work has settled.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <viro/settings.hpp>
#include <viro/viro_api.hpp>

namespace {

void printThreads() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        std::printf("%s\n", name.c_str());
    }
    ::closedir(tasks);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    viro::settings::set(viro::Setting::SecureStore, argv[1]);
    viro::settings::set(viro::Setting::ApplicationId, "bench.startup");
    const auto state = viro::VIRO().initialize("client", "secret", "openid", "org.orvek.virodemo://signin", false);
    if (!state.contains(viro::VIROState::initialized)) return 3;
    if (argc > 2 && std::strcmp(argv[2], "--threads") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        printThreads();
    }
    return 0;
}
