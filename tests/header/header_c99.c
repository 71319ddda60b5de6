/* The public header on its own in a C99 translation unit: it must compile without warnings and
   its layout assertions must hold on 32- and 64-bit targets. */
#include "mp4demux.h"

int md_header_c99_probe(void) { return (int)sizeof(unit_info_struct); }
