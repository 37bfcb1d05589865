/* A GTK module the context-menu test loads into the shell through GTK_MODULES: every menu that
 * appears is written, as one JSON line of its visible items' labels ("-" for a separator), to the
 * file TAVREN_MENU_LOG names. It reads what GTK shows, after the shell has had its say. */
#include <gtk/gtk.h>
#include <stdio.h>

static void append_json_string(GString* out, const char* text) {
  g_string_append_c(out, '"');
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    if (*p == '"' || *p == '\\')
      g_string_append_printf(out, "\\%c", *p);
    else if (*p < 0x20)
      g_string_append_printf(out, "\\u%04x", *p);
    else
      g_string_append_c(out, (char)*p);
  }
  g_string_append_c(out, '"');
}

/* The text a menu item shows: its label, or the text of the first label inside it. */
static const char* item_text(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (label && *label) return label;
  }
  if (!GTK_IS_CONTAINER(widget)) return NULL;
  const char* found = NULL;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = item_text(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

static gboolean on_map(GSignalInvocationHint* hint, guint n, const GValue* params, gpointer data) {
  (void)hint, (void)n, (void)data;
  GObject* object = g_value_get_object(&params[0]);
  const char* path = g_getenv("TAVREN_MENU_LOG");
  if (!GTK_IS_MENU(object) || !path) return TRUE;
  GString* line = g_string_new("[");
  GList* children = gtk_container_get_children(GTK_CONTAINER(object));
  gboolean first = TRUE;
  for (GList* l = children; l; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(child)) continue;
    if (!first) g_string_append_c(line, ',');
    first = FALSE;
    if (GTK_IS_SEPARATOR_MENU_ITEM(child)) {
      g_string_append(line, "\"-\"");
    } else {
      const char* text = item_text(child);
      append_json_string(line, text ? text : "");
    }
  }
  g_list_free(children);
  g_string_append(line, "]\n");
  FILE* log = fopen(path, "a");
  if (log) {
    fputs(line->str, log);
    fclose(log);
  }
  g_string_free(line, TRUE);
  return TRUE;
}

G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv) {
  (void)argc, (void)argv;
  /* A signal exists once its class does; GTK may not have made the widget classes yet. */
  g_type_class_ref(GTK_TYPE_MENU);
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, NULL, NULL);
}
