#include "main/entry_point.h"

namespace vy {

int run_entry_point(int, char **)
{
    return 0;
}

} // namespace vy
