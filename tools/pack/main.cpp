#include <cstdio>

int main() {
    std::fputs("quillmark-pack: not built yet\n", stderr);
    return 1;
}
