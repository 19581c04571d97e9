// Rolls a die.
#include "UserPseudoRand.h"

#include <cinttypes>
#include <cstdio>

int
main()
{
    // PRIu32 supplies the printf conversion for a 32-bit unsigned value.
    std::printf("%" PRIu32 "\n", pseudo_random_between(1, 6));
    return 0;
}
