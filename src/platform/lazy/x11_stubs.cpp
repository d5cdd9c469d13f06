// Xlib with its shared-memory and XFixes extensions, opened with the first screen capture.
#include "platform/lazy/lazy_library.hpp"

// Last: Xlib defines macros (Status, Bool, None).
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

namespace {
korvanet::platform::lazy::LazyLibrary xlib(KORVANET_X11_SONAME);
korvanet::platform::lazy::LazyLibrary xext(KORVANET_XEXT_SONAME);
korvanet::platform::lazy::LazyLibrary xfixes(KORVANET_XFIXES_SONAME);
}  // namespace

extern "C" {

// Without Xlib no display opens, so the functions below it are not reached with a real display.
Status XInitThreads(void) { KORVANET_LAZY_CALL(xlib, XInitThreads, 0, ()); }
XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  KORVANET_LAZY_CALL(xlib, XSetErrorHandler, nullptr, (handler));
}
Display* XOpenDisplay(const char* name) { KORVANET_LAZY_CALL(xlib, XOpenDisplay, nullptr, (name)); }
int XCloseDisplay(Display* display) { KORVANET_LAZY_CALL(xlib, XCloseDisplay, 0, (display)); }
int XSync(Display* display, Bool discard) { KORVANET_LAZY_CALL(xlib, XSync, 0, (display, discard)); }
int XFree(void* data) { KORVANET_LAZY_CALL(xlib, XFree, 0, (data)); }
XImage* XGetImage(Display* display, Drawable drawable, int x, int y, unsigned int width, unsigned int height,
                  unsigned long plane_mask, int format) {
  KORVANET_LAZY_CALL(xlib, XGetImage, nullptr, (display, drawable, x, y, width, height, plane_mask, format));
}
Bool XQueryPointer(Display* display, Window window, Window* root, Window* child, int* root_x, int* root_y, int* x,
                   int* y, unsigned int* mask) {
  KORVANET_LAZY_CALL(xlib, XQueryPointer, False, (display, window, root, child, root_x, root_y, x, y, mask));
}
int XGetErrorText(Display* display, int code, char* text, int length) {
  KORVANET_LAZY_CALL(xlib, XGetErrorText, 0, (display, code, text, length));
}
Bool XCheckTypedEvent(Display* display, int type, XEvent* event) {
  KORVANET_LAZY_CALL(xlib, XCheckTypedEvent, False, (display, type, event));
}

Bool XShmQueryExtension(Display* display) { KORVANET_LAZY_CALL(xext, XShmQueryExtension, False, (display)); }
XImage* XShmCreateImage(Display* display, Visual* visual, unsigned int depth, int format, char* data,
                        XShmSegmentInfo* segment, unsigned int width, unsigned int height) {
  KORVANET_LAZY_CALL(xext, XShmCreateImage, nullptr, (display, visual, depth, format, data, segment, width, height));
}
Bool XShmAttach(Display* display, XShmSegmentInfo* segment) {
  KORVANET_LAZY_CALL(xext, XShmAttach, False, (display, segment));
}
Bool XShmDetach(Display* display, XShmSegmentInfo* segment) {
  KORVANET_LAZY_CALL(xext, XShmDetach, False, (display, segment));
}
Bool XShmGetImage(Display* display, Drawable drawable, XImage* image, int x, int y, unsigned long plane_mask) {
  KORVANET_LAZY_CALL(xext, XShmGetImage, False, (display, drawable, image, x, y, plane_mask));
}

Bool XFixesQueryExtension(Display* display, int* event_base, int* error_base) {
  KORVANET_LAZY_CALL(xfixes, XFixesQueryExtension, False, (display, event_base, error_base));
}
void XFixesSelectCursorInput(Display* display, Window window, unsigned long mask) {
  KORVANET_LAZY_CALL(xfixes, XFixesSelectCursorInput, void(), (display, window, mask));
}
XFixesCursorImage* XFixesGetCursorImage(Display* display) {
  KORVANET_LAZY_CALL(xfixes, XFixesGetCursorImage, nullptr, (display));
}

}  // extern "C"
