#pragma once
// Resource identifiers shared by the resource scripts and the code that loads them.
// Plain integer macros, so the resource compiler reads this file too.

// The application icon group; Explorer shows the group with the lowest id.
#define IDI_NORVANE 1

// The logo image (PNG, 256 x 256 RGBA) as RCDATA, drawn by the window.
#define IDR_LOGO 101

// The Wintun driver library (wintun.dll) as RCDATA, written out when no copy is installed.
#define IDR_WINTUN 102
