/* A small GTK 3 window for the desktop tests, the twin of the Qt text field fixture: a text
 * entry and a button, exported on the accessibility bus as every GTK application is. It
 * prints "READY" once the entry has the keyboard focus, "TEXT:<text>" whenever the entry's
 * text changes, and "FOCUSED field" / "FOCUSED button" after the commands "focus field" and
 * "focus button" read from its standard input. "focus field late <ms>" moves the focus to
 * the field at once (its window must be active already) but holds back for <ms> GTK's
 * publishing of it to accessibility; "busy <ms>" makes it print "BUSY" and then answer
 * nothing (accessibility calls included) for that long. "second window" opens a second
 * window, "Peld GTK second window", with only a button, and prints "FOCUSED second" once that
 * button has the focus. It takes the X input focus itself, so no window manager is needed.
 *
 * With the arguments "--paste-after <ms>" the entry pastes late, as a busy application
 * does: Ctrl+V prints "PASTE KEY", and the CLIPBOARD's text is asked for <ms> later. */
#include <gtk/gtk.h>

#include <stdio.h>
#include <string.h>

typedef struct {
  GtkWidget *window;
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
  GdkWindow *gdk = gtk_widget_get_window(wait->window);
  if (gdk) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  gtk_widget_grab_focus(wait->target);
  if (gtk_window_is_active(GTK_WINDOW(wait->window)) && gtk_widget_has_focus(wait->target)) {
    say(wait->line);
    g_free(wait);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

/* Reports once `target` really holds the focus in an active window. */
static void report_focus(GtkWidget *window, GtkWidget *target, const char *line) {
  FocusWait *wait = g_new0(FocusWait, 1);
  wait->window = window;
  wait->target = target;
  wait->line = line;
  g_timeout_add(20, poll_focus, wait);
}

static void on_changed(GtkEditable *editable, gpointer unused) {
  (void)unused;
  gchar *text = gtk_editable_get_chars(editable, 0, -1);
  gchar *line = g_strconcat("TEXT:", text, NULL);
  say(line);
  g_free(line);
  g_free(text);
}

typedef struct {
  GtkWidget *window, *field, *button;
  GtkWidget *second;
} Widgets;

static guint paste_after_ms = 0;

static void insert_pasted(GtkClipboard *clipboard, const gchar *text, gpointer data) {
  (void)clipboard;
  GtkEditable *field = data;
  if (text) {
    gint at = gtk_editable_get_position(field);
    gtk_editable_insert_text(field, text, -1, &at);
    gtk_editable_set_position(field, at);
  }
  g_object_unref(field);
}

static gboolean paste_now(gpointer data) {
  gtk_clipboard_request_text(gtk_widget_get_clipboard(GTK_WIDGET(data), GDK_SELECTION_CLIPBOARD), insert_pasted,
                             data);
  return G_SOURCE_REMOVE;
}

static void on_paste_key(GtkEntry *field, gpointer unused) {
  (void)unused;
  g_signal_stop_emission_by_name(field, "paste-clipboard");
  say("PASTE KEY");
  g_timeout_add(paste_after_ms, paste_now, g_object_ref(field));
}

/* Keeps the main loop busy at the default priority until `until`: calls keep being answered,
 * idle callbacks wait. */
static gboolean keep_busy(gpointer data) {
  gint64 *until = data;
  if (g_get_monotonic_time() < *until) return G_SOURCE_CONTINUE;
  g_free(until);
  return G_SOURCE_REMOVE;
}

static gboolean on_input(GIOChannel *channel, GIOCondition condition, gpointer data) {
  Widgets *w = data;
  gchar *line = NULL;
  gsize terminator = 0;
  GIOStatus status = (condition & G_IO_IN) ? g_io_channel_read_line(channel, &line, NULL, &terminator, NULL)
                                           : G_IO_STATUS_EOF;
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(line);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line) {
    line[terminator] = '\0';
    if (strcmp(line, "focus field") == 0) report_focus(w->window, w->field, "FOCUSED field");
    if (strcmp(line, "focus button") == 0) report_focus(w->window, w->button, "FOCUSED button");
    if (strcmp(line, "second window") == 0 && !w->second) {
      w->second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(w->second), "Peld GTK second window");
      gtk_window_set_default_size(GTK_WINDOW(w->second), 240, 80);
      GtkWidget *close = gtk_button_new_with_label("Close");
      gtk_container_add(GTK_CONTAINER(w->second), close);
      gtk_widget_show_all(w->second);
      report_focus(w->second, close, "FOCUSED second");
    }
    /* The focus moves at once, but GTK publishes it to accessibility from an idle callback,
     * held back here for a while as on a loaded machine. */
    if (strncmp(line, "focus field late ", 17) == 0) {
      gtk_widget_grab_focus(w->field);
      say("FOCUSED field");
      gint64 *until = g_new(gint64, 1);
      *until = g_get_monotonic_time() + (gint64)g_ascii_strtoull(line + 17, NULL, 10) * 1000;
      g_idle_add_full(G_PRIORITY_DEFAULT, keep_busy, until, NULL);
    }
    /* An application too busy to answer for a while, as on a loaded machine. */
    if (strncmp(line, "busy ", 5) == 0) {
      say("BUSY");
      g_usleep((gulong)g_ascii_strtoull(line + 5, NULL, 10) * 1000);
    }
    g_free(line);
  }
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  Widgets w = {0};
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Peld GTK test field");
  gtk_window_set_default_size(GTK_WINDOW(w.window), 320, 120);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  w.field = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(w.field), "Message");
  w.button = gtk_button_new_with_label("Send");
  gtk_box_pack_start(GTK_BOX(box), w.field, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), w.button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), box);
  g_signal_connect(w.field, "changed", G_CALLBACK(on_changed), NULL);
  if (argc == 3 && strcmp(argv[1], "--paste-after") == 0) {
    paste_after_ms = (guint)g_ascii_strtoull(argv[2], NULL, 10);
    g_signal_connect(w.field, "paste-clipboard", G_CALLBACK(on_paste_key), NULL);
  }
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(w.window);
  report_focus(w.window, w.field, "READY");

  GIOChannel *input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, &w);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
