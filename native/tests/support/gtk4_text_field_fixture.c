/* A small GTK 4 window for the desktop tests, shaped like a GTK 4 text editor: a multi-line
 * text view deep inside boxes and a scrolled window, and a button. It speaks the lines of the
 * other text field fixtures: "READY" once the text view has the keyboard focus, "TEXT:<text>"
 * whenever its text changes, and "FOCUSED field" / "FOCUSED button" after the commands
 * "focus field" and "focus button" read from its standard input. It takes the X input focus
 * itself, so no window manager is needed. */
#include <gtk/gtk.h>

#include <stdio.h>
#include <string.h>

typedef struct {
  GtkWidget *window, *field, *button;
  GMainLoop *loop;
} Widgets;

typedef struct {
  Widgets *w;
  GtkWidget *target;
  const char *line;
} FocusWait;

static void say(const char *line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

static gboolean poll_focus(gpointer data) {
  FocusWait *wait = data;
  gtk_window_present(GTK_WINDOW(wait->w->window));
  gtk_widget_grab_focus(wait->target);
  if (gtk_window_is_active(GTK_WINDOW(wait->w->window)) && gtk_widget_has_focus(wait->target)) {
    say(wait->line);
    g_free(wait);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

/* Reports once `target` really holds the focus in an active window. */
static void report_focus(Widgets *w, GtkWidget *target, const char *line) {
  FocusWait *wait = g_new0(FocusWait, 1);
  wait->w = w;
  wait->target = target;
  wait->line = line;
  g_timeout_add(20, poll_focus, wait);
}

static void on_changed(GtkTextBuffer *buffer, gpointer unused) {
  (void)unused;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  gchar *line = g_strconcat("TEXT:", text, NULL);
  say(line);
  g_free(line);
  g_free(text);
}

static gboolean on_input(GIOChannel *channel, GIOCondition condition, gpointer data) {
  Widgets *w = data;
  gchar *line = NULL;
  gsize terminator = 0;
  GIOStatus status = (condition & G_IO_IN) ? g_io_channel_read_line(channel, &line, NULL, &terminator, NULL)
                                           : G_IO_STATUS_EOF;
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(line);
    g_main_loop_quit(w->loop);
    return G_SOURCE_REMOVE;
  }
  if (line) {
    line[terminator] = '\0';
    if (strcmp(line, "focus field") == 0) report_focus(w, w->field, "FOCUSED field");
    if (strcmp(line, "focus button") == 0) report_focus(w, w->button, "FOCUSED button");
    g_free(line);
  }
  return G_SOURCE_CONTINUE;
}

static gboolean on_close(GtkWindow *window, gpointer data) {
  (void)window;
  g_main_loop_quit(((Widgets *)data)->loop);
  return FALSE;
}

int main(void) {
  /* The headless desktop draws OpenGL in software, where GTK 4 spends many seconds compiling
   * its shaders before the first frame; drawing with cairo shows the window at once. */
  g_setenv("GSK_RENDERER", "cairo", FALSE);
  gtk_init();
  Widgets w;
  w.loop = g_main_loop_new(NULL, FALSE);
  w.window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(w.window), "Peld GTK 4 test field");
  gtk_window_set_default_size(GTK_WINDOW(w.window), 360, 200);

  /* Nested the way an editor nests its view: boxes, a scrolled window, the text view. */
  GtkWidget *outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget *inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget *scroll = gtk_scrolled_window_new();
  gtk_widget_set_vexpand(scroll, TRUE);
  w.field = gtk_text_view_new();
  gtk_accessible_update_property(GTK_ACCESSIBLE(w.field), GTK_ACCESSIBLE_PROPERTY_LABEL, "Message", -1);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), w.field);
  gtk_box_append(GTK_BOX(inner), scroll);
  gtk_widget_set_vexpand(inner, TRUE);
  gtk_box_append(GTK_BOX(outer), inner);
  w.button = gtk_button_new_with_label("Send");
  gtk_box_append(GTK_BOX(outer), w.button);
  gtk_window_set_child(GTK_WINDOW(w.window), outer);

  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.field)), "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(w.window, "close-request", G_CALLBACK(on_close), &w);
  gtk_window_present(GTK_WINDOW(w.window));
  report_focus(&w, w.field, "READY");

  GIOChannel *input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, &w);
  g_main_loop_run(w.loop);
  g_io_channel_unref(input);
  return 0;
}
