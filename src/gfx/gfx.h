// Framebuffer graphics: the console and framebuffer taken over, a back buffer
// drawn through the rasterizer, page flipping, the built-in font.
#pragma once

#include "raster/RasterSurface.h"

int gfx_init();
void gfx_exit();
int gfx_width();
int gfx_height();
void gfx_color(unsigned char red, unsigned char green, unsigned char blue, unsigned char alpha);
// Right and bottom are exclusive.
void gfx_fill(int left, int top, int right, int bottom);
// Returns the x after the last character.
int gfx_text(int x, int y, const char* text);
void gfx_blit(const RasterSurface* surface, int source_x, int source_y, int width, int height,
              int destination_x, int destination_y);
unsigned int gfx_surface_width(const RasterSurface* surface);
unsigned int gfx_surface_height(const RasterSurface* surface);
void gfx_flip();
int gfx_display_on();
int gfx_display_off();
