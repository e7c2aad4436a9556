// A second process of an app started by the desktop with a redirect URL:
// forwards it to the running instance and exits 0 when it was taken, 1 when not.
#include <viro/hand_back.hpp>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    return viro::hand_back::forward(argv[1], argv[2]) ? 0 : 1;
}
