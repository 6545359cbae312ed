// quil: the desktop application's entry.
#include "app/run.hpp"

int main(int argc, char** argv) { return quil::app::run(argc, argv); }
