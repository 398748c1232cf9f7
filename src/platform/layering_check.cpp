// Linked with every object of the platform layer, base and nothing else of
// the program: a call from the platform layer into any folder above it is an
// undefined reference here, even where the program's own link would find it.
int main() { return 0; }
