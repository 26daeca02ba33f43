// main.cpp - the xfmr program (see driver.h), with the bound of
// compiler/tool/memory_limit.h on what compiling its rules holds.
#include "memory_limit.h"
#include "xfmr/driver.h"

int main(int argc, char** argv)
{
    return xfmr::main(argc, argv, {&xfc_tool::set_memory_limit, &xfc_tool::memory_limit_reached});
}
