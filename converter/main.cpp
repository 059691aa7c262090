/*
 * Hands the command line to cueplan_upgrade_main and returns its result as the exit status.
 */
#include "driver.h"

int
main(int argc, char **argv)
{
  return cueplan_upgrade_main(argc, argv);
}
