// main.cpp - the xfmr program (see driver.h).
#include "xfmr/driver.h"

int main(int argc, char** argv)
{
    return xfmr::main(argc, argv);
}
