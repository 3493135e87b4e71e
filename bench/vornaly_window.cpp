// The local edition's real start-up, ended at its first painted frame.
#include "first_paint_probe.h"

#include "main/entry_point.h"

int main(int argc, char **argv)
{
    vy::bench::exit_at_first_paint();
    return vy::run_entry_point(argc, argv);
}
