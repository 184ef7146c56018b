// Build-time helper: renders the SVG application icon to a square PNG of the given size.
// Usage: vt-render-icon <icon.svg> <size> <out.png>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

// Exits with 2 for bad arguments, 1 when reading or writing the image fails, and 0 on success.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <icon.svg> <size> <out.png>\n", argv[0]);
    return 2;
  }
  // atoi gives 0 for text without a leading number, so "abc" is refused below, while "64px" counts
  // as 64.
  int size = std::atoi(argv[2]);
  if (size <= 0) {
    std::fprintf(stderr, "bad size: %s\n", argv[2]);
    return 2;
  }
  GError* err = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, TRUE, &err);
  if (!pix) {
    std::fprintf(stderr, "cannot render %s: %s\n", argv[1], err ? err->message : "unknown error");
    return 1;
  }
  std::string out = argv[3];
  // "out/a.png" gives "out". Without a slash, rfind returns npos and dir equals out, so no
  // directory is made; "/a.png" gives an empty dir.
  std::string dir = out.substr(0, out.rfind('/'));
  if (!dir.empty() && dir != out) g_mkdir_with_parents(dir.c_str(), 0755);
  if (!gdk_pixbuf_save(pix, out.c_str(), "png", &err, nullptr)) {
    std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), err ? err->message : "unknown error");
    g_object_unref(pix);
    return 1;
  }
  g_object_unref(pix);
  return 0;
}
