// The terminal dialog of the POSIX build: the same controls, texts and results as the Windows
// dialog, drawn with VT100 sequences and driven by the keyboard. The key handling and the
// drawing are plain functions over a state, testable without a terminal.
#ifndef DASHMIRE_TTY_DIALOG_H
#define DASHMIRE_TTY_DIALOG_H

#include <string>
#include <vector>

#include "dialog.h"

enum tty_key_kind {
	TTY_KEY_NONE,
	TTY_KEY_CHAR,  // a byte of text (UTF-8 sequences arrive byte by byte)
	TTY_KEY_TAB,
	TTY_KEY_BACKTAB,
	TTY_KEY_UP,
	TTY_KEY_DOWN,
	TTY_KEY_LEFT,
	TTY_KEY_RIGHT,
	TTY_KEY_HOME,
	TTY_KEY_END,
	TTY_KEY_ENTER,
	TTY_KEY_ESCAPE,
	TTY_KEY_BACKSPACE,
	TTY_KEY_DELETE,
};

struct tty_key {
	tty_key_kind kind;
	char ch;
};

struct tty_browser {
	bool open;
	std::string dir;                  // the folder shown, with no trailing slash except the root
	std::vector<std::string> entries; // ".", "..", then its subdirectories
	size_t selected;
};

struct tty_dialog {
	dialog_state st;
	bool japanese;
	int focus;      // a control id
	size_t cursor;  // byte offset in the edit box
	tty_browser browser;
};

void tty_dialog_init(tty_dialog &d, bool japanese);
// One key: DIALOG_CONTINUE, or the dialog's result (0 Start, 1 Exit).
int tty_dialog_key(tty_dialog &d, tty_key key);
// The whole screen for the state, as the sequences that draw it.
std::string tty_dialog_render(const tty_dialog &d);
// Decodes one key from the start of bytes (count of them); *used gets the bytes it took, 0
// when more are needed to decide.
tty_key tty_decode_key(const char *bytes, size_t count, size_t *used);
// Whether the locale's language is Japanese.
bool tty_locale_is_japanese(void);
// The text of a control or string id in the language.
const char *tty_text(int id, bool japanese);
// Cells a UTF-8 text takes on a terminal (East Asian wide characters take two).
size_t tty_width(const std::string &text);

#endif
