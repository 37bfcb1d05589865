#include "app/app.h"

int main(int argc, char** argv) { tavren::app::run(argc, argv); }
