// Files dragged onto the window from another program. WebKitGTK gives the page's drop event only
// the dragged URI list, no File objects, so the shell opens the dragged local files here and hands
// their descriptors to the web-process extension, which gives the document that takes the drop
// its files. Nothing is read until a document takes the drop; the web process needs no access to
// the files' folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>

#include "shell/gobject.h"
#include "shell/internal.h"
#include "shell/protocol.h"

namespace tavren::shell {

namespace {

constexpr size_t kMaxFiles = 256;
constexpr const char* kSentMark = "tavren-dropped-files";

std::string media_type(const char* name) {
  GCharPtr guessed(g_content_type_guess(name, nullptr, 0, nullptr));
  GCharPtr mime(guessed ? g_content_type_get_mime_type(guessed.get()) : nullptr);
  // An unknown type is no type, as a browser gives it.
  if (!mime || std::string_view(mime.get()) == "application/octet-stream") return "";
  return mime.get();
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                  guint, guint, gpointer) {
  if (!data || g_object_get_data(G_OBJECT(context), kSentMark)) return;
  // A drag that started in this program is the page's own, whose URI list the page wrote: it
  // must not turn into the contents of local files.
  if (gtk_drag_get_source_widget(context)) return;
  GCharPtr target(gdk_atom_name(gtk_selection_data_get_target(data)));
  if (!target || std::string_view(target.get()) != "text/uri-list") return;
  g_object_set_data(G_OBJECT(context), kSentMark, GINT_TO_POINTER(1));
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  GUnixFDList* fds = g_unix_fd_list_new();
  GVariantBuilder files;
  g_variant_builder_init(&files, G_VARIANT_TYPE("a(ssh)"));
  size_t count = 0;
  for (gchar** uri = uris; *uri && count < kMaxFiles; ++uri) {
    GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
    if (!path) continue;  // not a local file: the URI list alone says it
    int fd = open(path.get(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) continue;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    gint handle = g_unix_fd_list_append(fds, fd, nullptr);
    close(fd);
    if (handle < 0) continue;
    GCharPtr base(g_path_get_basename(path.get()));
    GCharPtr name(g_filename_display_name(base.get()));
    g_variant_builder_add(&files, "(ssh)", name.get(), media_type(base.get()).c_str(), handle);
    ++count;
  }
  g_strfreev(uris);
  GVariant* params = protocol::make_dropped_files(&files);
  webkit_web_view_send_message_to_page(
      WEBKIT_WEB_VIEW(widget),
      webkit_user_message_new_with_fd_list(protocol::kDroppedFiles, params, fds), nullptr, nullptr,
      nullptr);
  g_object_unref(fds);
}

}  // namespace

void attach_drops(WindowCore& win) {
  // Before WebKit's own handler, which takes the same data.
  g_signal_connect(win.view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
}

}  // namespace tavren::shell
