#include <cstdio>

int main() {
    std::fputs("quillmark-runtime: no publication support yet\n", stderr);
    return 1;
}
