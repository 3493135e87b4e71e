#include "main/entry_point.h"

#include <cstdlib>

// The server-edition launcher: it fixes the edition only when nobody set it
// (a set but empty value is left alone), then runs the shared entry point.
int main(int argc, char **argv)
{
    if (std::getenv("VY_EDITION") == nullptr)
        ::setenv("VY_EDITION", "multi", 0);
    return vy::run_entry_point(argc, argv);
}
