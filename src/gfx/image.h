// PNG images of the user interface ("/res/images/<name>.png").
#pragma once

#include "raster/RasterSurface.h"

// A RasterSurface followed in the same allocation by its pixels.
typedef RasterSurface ImageSurface;

// 0 with the new surface stored in *surface; -1 to -8 on failure.
int load_image_surface(const char* name, ImageSurface** surface);
