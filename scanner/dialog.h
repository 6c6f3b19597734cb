// dashmire's dialog: the state machine both targets share (check states, which boxes are
// enabled, what a command does), and the per-target runs: resources and a dialog procedure on
// Windows, a keyboard-driven terminal dialog on POSIX.
#ifndef DASHMIRE_DIALOG_H
#define DASHMIRE_DIALOG_H

#include <cstdint>
#include <string>

#include "resource.h"

constexpr size_t DIALOG_PATH_MAX = 260;  // the search path buffer, terminating zero included

// What a command leaves to the caller.
constexpr int DIALOG_CONTINUE = -2;  // the dialog stays
constexpr int DIALOG_BROWSE = -3;    // open the folder browser
// 0: Start, 1: Exit; the dialog ends with that result.

struct dialog_state {
	std::string path;  // the edit box
	bool checked[6];   // 104, 105, 106, 109, 110, 111
	bool force_swap_enabled;  // 110 and 111
};

// The state after initialisation: "c:\" in the edit box (on Windows), every box clear, 110 and
// 111 disabled.
void dialog_init(dialog_state &st, const char *initial_path);
bool dialog_checked(const dialog_state &st, int id);
bool dialog_enabled(const dialog_state &st, int id);
// A click on control id: DIALOG_CONTINUE, DIALOG_BROWSE, or the dialog's result (0 or 1).
// Clicks on disabled or unknown controls change nothing.
int dialog_command(dialog_state &st, int id);
// The flags of the boxes; a disabled box counts by its check state.
uint32_t dialog_flags(const dialog_state &st);

// Shows the dialog: 0 after Start with path and flags set, 1 after Exit or the close box, -1
// when it cannot be shown (on POSIX: standard input or output is no terminal).
int dialog_run(std::string &path, uint32_t &flags);
// String 200 or 201 in the user's language.
std::string dialog_string(int id);
// The final message box with string text, caption dashmire and an OK button.
void dialog_message(const std::string &text);

#endif
