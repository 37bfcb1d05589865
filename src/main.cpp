#include "lib/app.h"

int main(int argc, char** argv) { tavren::run(argc, argv); }
