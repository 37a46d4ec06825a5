// One macro marks every class the library exports; everything else stays hidden.
#ifndef ZOQMAP_EXPORT_H
#define ZOQMAP_EXPORT_H

#define ZOQ_EXPORT __attribute__((visibility("default")))

#endif
