// libvorn.so is assembled from the layer libraries; this unit only gives the
// shared library a translation unit of its own.
#include "libvorn.h"
