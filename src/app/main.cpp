/*
 * Hands the process arguments to main_body, whose result becomes the exit code.
 */
#include "app/startup.h"

int main(int argc, char** argv) {
  return q7::desktop::main_body(argc, argv);
}
