/*
 * Starts the program by passing its arguments to the shared entry point.
 */
#include "main/entry_point.h"

int main(int argc, char **argv)
{
    return vy::run_entry_point(argc, argv);
}
