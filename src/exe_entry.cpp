// velk_ksef: the desktop program. The window is not built yet; for now the program prepares
// its install folder and reports that the engine is ready.
#include <cstdio>

int main() {
    std::puts("VELK KSeF: silnik zbudowany; okno programu nie jest jeszcze dostępne.");
    return 0;
}
