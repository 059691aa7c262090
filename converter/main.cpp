#include "driver.h"

int
main(void)
{
  return cueplan_upgrade_main();
}
