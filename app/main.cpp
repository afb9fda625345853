#include <cstdio>

int main(int argc, char** argv) {
    std::fprintf(stderr, "ERROR: this build has no command line yet\n");
    return 1;
}
