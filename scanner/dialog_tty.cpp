// The terminal dialog of the POSIX build and its folder browser and message box. The layout is
// the resource's scaled to character cells; texts in Japanese when the locale's language is
// Japanese.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "scan.h"
#include "tty_dialog.h"

namespace {

// Draws the scanner's dialog on a character terminal and turns key presses into its commands.
// dialog_run repeats three steps until a result of 0 or 1: render the state as one string of
// escape sequences, decode the next key, and apply it. The state lives in tty_dialog: the shared
// check states and path, the focused control, the cursor's byte offset, and the browser, which
// takes the keys while it is open. Screen output goes through raw_terminal, which must exist
// before the first frame is drawn and puts the terminal back when it is destroyed.
struct control_text {
	int id;
	const char *english;
	const char *japanese;
};

const control_text TEXTS[] = {
	{IDC_SEARCH_LABEL, "Search Path", "検索パス"},
	{IDC_OPTIONS, "Options", "オプション"},
	{IDC_SCAN_ALL, "Scan all files", "非圧縮ファイルも検査する"},
	{IDC_REPORT_DIRS, "Report compression directories", "圧縮ディレクトリの名前も報告する"},
	{IDC_EXACT, "Report exactly broken file only", "見落としよりも誤検出を減らす"},
	{IDC_SELECT, "Select", "参照"},
	{IDC_START, "Start", "開始"},
	{IDC_EXIT, "Exit", "終了"},
	{IDC_RESCUE, "Try to rescue files", "ファイルの救出を試みる"},
	{IDC_FORCE, "Force rename and overwrite", "ファイルの名前変更と上書きを許可する"},
	{IDC_SWAP, "Swap rescued file for original", "救出したファイルを元のファイルと入れ替える"},
	{IDS_COMPLETED, "Scanning was completed. Please check a logfile 00check.log .\nPush OK to exit.",
	 "検査が完了しました。ログファイル 00check.log を確認してください。\nOK を押すと終了します。"},
	{IDS_SELECT_TITLE, "Select directory to scan", "検査するディレクトリを選択してください"},
};

// Dialog units to cells: x / 4 columns and y / 13 rows (one row per check box, which stand 13
// units apart), inside a frame with a caption row.
struct placement {
	int id;
	int x, y, w;
};
const placement LAYOUT[] = {
	{IDC_SEARCH_LABEL, 15, 11, 98}, {IDC_SEARCH_PATH, 15, 23, 205}, {IDC_OPTIONS, 15, 39, 254},
	{IDC_SCAN_ALL, 25, 54, 234},    {IDC_REPORT_DIRS, 25, 67, 234}, {IDC_EXACT, 25, 80, 234},
	{IDC_SELECT, 226, 22, 40},      {IDC_START, 175, 152, 40},      {IDC_EXIT, 222, 152, 40},
	{IDC_RESCUE, 25, 93, 234},      {IDC_FORCE, 35, 106, 224},      {IDC_SWAP, 35, 119, 224},
};
constexpr int DIALOG_W = 282, DIALOG_H = 177, GROUP_H = 99;

// Focus moves top to bottom, as the controls stand.
const int FOCUS_ORDER[] = {IDC_SEARCH_PATH, IDC_SELECT, IDC_SCAN_ALL, IDC_REPORT_DIRS, IDC_EXACT,
                           IDC_RESCUE, IDC_FORCE, IDC_SWAP, IDC_START, IDC_EXIT};
constexpr int FOCUS_COUNT = sizeof(FOCUS_ORDER) / sizeof(FOCUS_ORDER[0]);

int col_of(int x) { return 1 + x / 4; }
// Integer division lines up controls that stand almost level: the path box at y 23 and Select at y
// 22 both land on row 3.
int row_of(int y) { return 2 + y / 13; }

const placement &place(int id)
{
	for (const placement &p : LAYOUT)
		if (p.id == id)
			return p;
	// The fallback keeps the returned reference valid for an id without a placement.
	return LAYOUT[0];
}

bool is_button(int id)
{
	return id == IDC_SELECT || id == IDC_START || id == IDC_EXIT;
}

void move_focus(tty_dialog &d, int step)
{
	int at = 0;
	for (int i = 0; i < FOCUS_COUNT; i++)
		if (FOCUS_ORDER[i] == d.focus)
			at = i;
	for (int n = 0; n < FOCUS_COUNT; n++) {
		// Adding FOCUS_COUNT keeps the index from going negative: from 0 with step -1 it becomes
		// (0 - 1 + 10) % 10 = 9, the Exit button.
		at = (at + step + FOCUS_COUNT) % FOCUS_COUNT;
		// Disabled boxes are passed over, so while 109 is clear, one step down from it reaches
		// Start.
		if (dialog_enabled(d.st, FOCUS_ORDER[at]))
			break;
	}
	d.focus = FOCUS_ORDER[at];
	if (d.focus == IDC_SEARCH_PATH)
		d.cursor = d.st.path.size();
}

bool utf8_continuation(char c)
{
	return ((unsigned char)c & 0xC0) == 0x80;
}

void edit_key(tty_dialog &d, tty_key key)
{
	std::string &s = d.st.path;
	size_t &c = d.cursor;
	// The cursor is a byte offset into the path, clamped here before it is used as an index.
	c = std::min(c, s.size());
	switch (key.kind) {
	case TTY_KEY_CHAR:
		// A multi-byte UTF-8 character arrives as several keys, one byte each, so bytes from 0x80
		// up must pass. The length limit counts bytes, not characters.
		if ((unsigned char)key.ch >= 0x20 && key.ch != 0x7F && s.size() < DIALOG_PATH_MAX - 1)
			s.insert(c++, 1, key.ch);
		break;
	case TTY_KEY_LEFT:
		// The index is lowered inside the condition, so the loop stops on the character's lead
		// byte. With "aé" and the cursor at 3, it passes the continuation byte at 2 and stops at
		// 1.
		while (c > 0 && utf8_continuation(s[--c])) {
		}
		break;
	case TTY_KEY_RIGHT:
		if (c < s.size())
			for (c++; c < s.size() && utf8_continuation(s[c]); c++) {
			}
		break;
	case TTY_KEY_HOME:
		c = 0;
		break;
	case TTY_KEY_END:
		c = s.size();
		break;
	case TTY_KEY_BACKSPACE: {
		// The old cursor marks the end of the erased range; c then moves back to the start of the
		// character, so all its bytes go together.
		size_t end = c;
		while (c > 0 && utf8_continuation(s[--c])) {
		}
		s.erase(c, end - c);
		break;
	}
	case TTY_KEY_DELETE: {
		size_t end = c;
		if (end < s.size())
			for (end++; end < s.size() && utf8_continuation(s[end]); end++) {
			}
		s.erase(c, end - c);
		break;
	}
	default:
		break;
	}
}

// The folder browser lists through the same services as the walk.
void browser_list(tty_browser &b, const std::string &dir)
{
	b.dir = dir.empty() ? std::string("/") : dir;
	while (b.dir.size() > 1 && b.dir.back() == '/')
		b.dir.pop_back();
	// These two entries are there even when the directory cannot be listed, so selected 0 is
	// always a valid index.
	b.entries.assign({".", ".."});
	b.selected = 0;
	std::string pattern = b.dir + (b.dir == "/" ? "" : "/") + "*";
	WIN32_FIND_DATAA fd;
	HANDLE h = scan_sys.FindFirstFileExA(pattern.c_str(), FindExInfoStandard, &fd,
	                                     FindExSearchNameMatch, nullptr, 0);
	if (h == INVALID_HANDLE_VALUE)
		return;
	std::vector<std::string> dirs;
	do {
		if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && strcmp(fd.cFileName, ".") != 0 &&
		    strcmp(fd.cFileName, "..") != 0)
			dirs.push_back(fd.cFileName);
	} while (scan_sys.FindNextFileA(h, &fd));
	scan_sys.FindClose(h);
	// Sorting happens before the names are appended, which keeps "." and ".." on top.
	std::sort(dirs.begin(), dirs.end());
	b.entries.insert(b.entries.end(), dirs.begin(), dirs.end());
}

// "/a/b" gives "/a"; both "/a" and "/" give "/", so going up stops at the root.
std::string parent_of(const std::string &dir)
{
	size_t slash = dir.rfind('/');
	if (slash == std::string::npos || slash == 0)
		return "/";
	return dir.substr(0, slash);
}

void browser_open(tty_dialog &d)
{
	std::string start = d.st.path;
	WIN32_FIND_DATAA fd;
	std::string probe = start + "/*";
	HANDLE h = scan_sys.FindFirstFileExA(probe.c_str(), FindExInfoStandard, &fd,
	                                     FindExSearchNameMatch, nullptr, 0);
	if (h == INVALID_HANDLE_VALUE || start.empty() || start[0] != '/') {
		char full[MAX_PATH];
		DWORD n = scan_sys.GetFullPathNameA(start.empty() ? "." : start.c_str(), sizeof(full), full, nullptr);
		start = (h != INVALID_HANDLE_VALUE && n > 0 && n < sizeof(full)) ? std::string(full) : std::string("/");
	}
	if (h != INVALID_HANDLE_VALUE)
		scan_sys.FindClose(h);
	browser_list(d.browser, start);
	d.browser.open = true;
}

int browser_key(tty_dialog &d, tty_key key)
{
	tty_browser &b = d.browser;
	switch (key.kind) {
	case TTY_KEY_UP:
	case TTY_KEY_BACKTAB:
		if (b.selected > 0)
			b.selected--;
		break;
	case TTY_KEY_DOWN:
	case TTY_KEY_TAB:
		if (b.selected + 1 < b.entries.size())
			b.selected++;
		break;
	case TTY_KEY_LEFT:
		browser_list(b, parent_of(b.dir));
		break;
	case TTY_KEY_RIGHT:
	case TTY_KEY_ENTER: {
		const std::string &e = b.entries[b.selected];
		// Only Enter on "." takes the shown directory into the path box; Right on it does nothing,
		// so moving through the tree cannot choose by accident.
		if (e == ".") {
			if (key.kind == TTY_KEY_ENTER) {
				d.st.path = b.dir;
				d.cursor = d.st.path.size();
				b.open = false;
			}
		} else if (e == "..") {
			browser_list(b, parent_of(b.dir));
		} else {
			// The argument is a finished temporary before browser_list replaces the entries that e
			// refers to.
			browser_list(b, b.dir + (b.dir == "/" ? "" : "/") + e);
		}
		break;
	}
	case TTY_KEY_ESCAPE:
		b.open = false;  // cancelling changes nothing
		break;
	default:
		break;
	}
	// Every key ends here, so Escape closes the browser but not the dialog beneath it.
	return DIALOG_CONTINUE;
}

void at(std::string &out, int row, int col)
{
	out += "\033[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

// The text cut to at most cells cells.
std::string fit(const std::string &text, size_t cells)
{
	std::string out;
	size_t used = 0;
	for (size_t i = 0; i < text.size();) {
		size_t len = 1;
		while (i + len < text.size() && utf8_continuation(text[i + len]))
			len++;
		std::string ch = text.substr(i, len);
		size_t w = tty_width(ch);
		// Characters are taken whole, and a wide one that would need one cell too many is dropped:
		// "検索" cut to 3 cells gives "検", 2 cells wide.
		if (used + w > cells)
			break;
		out += ch;
		used += w;
		i += len;
	}
	return out;
}

// Blanks the interior as well as drawing the border, so a frame must be drawn before its contents.
// Width must be at least 2, as width - 2 is converted to an unsigned length.
void render_frame(std::string &out, int top, int left, int width, int height, const std::string &title)
{
	at(out, top, left);
	out += "+" + std::string((size_t)width - 2, '-') + "+";
	for (int r = top + 1; r < top + height - 1; r++) {
		at(out, r, left);
		out += "|" + std::string((size_t)width - 2, ' ') + "|";
	}
	at(out, top + height - 1, left);
	out += "+" + std::string((size_t)width - 2, '-') + "+";
	if (!title.empty()) {
		at(out, top, left + 2);
		out += " " + title + " ";
	}
}

void render_browser(std::string &out, const tty_dialog &d)
{
	const tty_browser &b = d.browser;
	int top = 3, left = 5, width = 62, height = 18;
	render_frame(out, top, left, width, height, fit(tty_text(IDS_SELECT_TITLE, d.japanese), 54));
	at(out, top + 1, left + 2);
	out += fit(b.dir, (size_t)width - 4);
	size_t rows = (size_t)height - 5;
	// The list scrolls just far enough to show the selection on its last row: with 13 rows and
	// entry 15 selected, first is 3 and entries 3 to 15 are shown.
	size_t first = b.selected >= rows ? b.selected - rows + 1 : 0;
	for (size_t i = first; i < b.entries.size() && i < first + rows; i++) {
		at(out, top + 3 + (int)(i - first), left + 2);
		std::string name = fit(b.entries[i] + (i > 1 ? "/" : ""), (size_t)width - 6);
		out += i == b.selected ? "\033[7m " + name + " \033[0m" : " " + name + " ";
	}
	at(out, top + height - 2, left + 2);
	out += "Enter: open, choose \".\"  Left: up  Esc: cancel";
}

}  // namespace

const char *tty_text(int id, bool japanese)
{
	for (const control_text &t : TEXTS)
		if (t.id == id)
			return japanese ? t.japanese : t.english;
	return "";
}

// Counts terminal cells, not bytes, by decoding UTF-8: the bytes E6 A4 9C give U+691C, which takes
// 2 cells. A stray continuation byte counts as one cell, and a character cut off by the end of the
// text is decoded from the bytes present.
size_t tty_width(const std::string &text)
{
	size_t cells = 0;
	for (size_t i = 0; i < text.size();) {
		unsigned char c = (unsigned char)text[i];
		uint32_t cp = c;
		size_t len = 1;
		if (c >= 0xF0) {
			cp = c & 0x07;
			len = 4;
		} else if (c >= 0xE0) {
			cp = c & 0x0F;
			len = 3;
		} else if (c >= 0xC0) {
			cp = c & 0x1F;
			len = 2;
		}
		for (size_t k = 1; k < len && i + k < text.size(); k++)
			cp = (cp << 6) | ((unsigned char)text[i + k] & 0x3F);
		i += len;
		// The wide ranges the dialog's texts use: CJK, kana, full-width forms.
		bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
		            (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
		            (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) ||
		            (cp >= 0x20000 && cp <= 0x3FFFD);
		cells += wide ? 2 : 1;
	}
	return cells;
}

bool tty_locale_is_japanese(void)
{
	const char *name = setlocale(LC_MESSAGES, "");
	// A locale that is not installed still names the user's language.
	if (!name) {
		// The order is that of locale lookup, where LC_ALL overrides the others; an empty variable
		// counts as unset.
		for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
			const char *v = getenv(var);
			if (v && *v) {
				name = v;
				break;
			}
		}
	}
	// The character after "ja" must end the language part, so "ja_JP.UTF-8" matches but a longer
	// language name starting with the same letters does not.
	return name && strncmp(name, "ja", 2) == 0 &&
	       (name[2] == 0 || name[2] == '_' || name[2] == '.' || name[2] == '@');
}

void tty_dialog_init(tty_dialog &d, bool japanese)
{
	char cwd[MAX_PATH];
	DWORD n = scan_sys.GetFullPathNameA(".", sizeof(cwd), cwd, nullptr);
	// POSIX has no c:\; the current directory stands in for it.
	dialog_init(d.st, n > 0 && n < sizeof(cwd) ? cwd : "/");
	d.japanese = japanese;
	d.focus = IDC_SEARCH_PATH;
	d.cursor = d.st.path.size();
	d.browser = tty_browser{false, std::string(), {}, 0};
}

int tty_dialog_key(tty_dialog &d, tty_key key)
{
	// While the browser is open it gets the key first, so the dialog's focus and boxes stay as
	// they are.
	if (d.browser.open)
		return browser_key(d, key);
	switch (key.kind) {
	case TTY_KEY_TAB:
	case TTY_KEY_DOWN:
		move_focus(d, 1);
		return DIALOG_CONTINUE;
	case TTY_KEY_BACKTAB:
	case TTY_KEY_UP:
		move_focus(d, -1);
		return DIALOG_CONTINUE;
	case TTY_KEY_ESCAPE:
		return dialog_command(d.st, IDC_EXIT);
	default:
		break;
	}
	// Focus keys and Escape were handled above, so the path box never sees them; a space reaches
	// it as text and not as a click.
	if (d.focus == IDC_SEARCH_PATH) {
		edit_key(d, key);
		return DIALOG_CONTINUE;
	}
	// Space clicks a box or a button; Enter clicks a button only (the dialog has no default
	// button, as the Windows one has none).
	bool click = (key.kind == TTY_KEY_CHAR && key.ch == ' ') ||
	             (key.kind == TTY_KEY_ENTER && is_button(d.focus));
	if (!click)
		return DIALOG_CONTINUE;
	int r = dialog_command(d.st, d.focus);
	if (r == DIALOG_BROWSE) {
		browser_open(d);
		return DIALOG_CONTINUE;
	}
	return r;
}

std::string tty_dialog_render(const tty_dialog &d)
{
	std::string out = "\033[0m\033[2J";
	// 282 / 4 + 2 gives 72 columns and 177 / 13 + 3 gives 16 rows.
	int width = DIALOG_W / 4 + 2, height = DIALOG_H / 13 + 3;
	render_frame(out, 1, 1, width, height, "dashmire");
	// The group box first: the boxes inside it draw over its interior.
	const placement &g = place(IDC_OPTIONS);
	// The group box covers rows 5 to 12 (99 / 13 + 1 = 8 rows), which leaves rows 6 to 11 for the
	// six check boxes.
	int gtop = row_of(g.y), gleft = col_of(g.x), gwidth = g.w / 4, gheight = GROUP_H / 13 + 1;
	render_frame(out, gtop, gleft, gwidth, gheight, tty_text(IDC_OPTIONS, d.japanese));
	int cursor_row = 0, cursor_col = 0;
	for (const placement &p : LAYOUT) {
		int row = row_of(p.y), col = col_of(p.x);
		size_t cells = (size_t)p.w / 4;
		bool focused = d.focus == p.id && !d.browser.open;
		std::string text = tty_text(p.id, d.japanese);
		std::string piece;
		if (p.id == IDC_OPTIONS) {
			continue;
		} else if (p.id == IDC_SEARCH_LABEL) {
			piece = fit(text, cells);
		} else if (p.id == IDC_SEARCH_PATH) {
			// The box scrolls horizontally to keep the cursor in view.
			size_t inner = cells - 2;
			std::string before = d.st.path.substr(0, std::min(d.cursor, d.st.path.size()));
			size_t start = 0;
			// One cell of the box is kept free for the cursor. The box has 205 / 4 - 2 = 49 inner
			// cells, so with the cursor after 60 ASCII characters start moves to 12 and 48 cells
			// remain before it.
			while (tty_width(before.substr(start)) > inner - 1) {
				start++;
				while (start < before.size() && utf8_continuation(before[start]))
					start++;
			}
			std::string shown = fit(d.st.path.substr(start), inner);
			piece = "[" + shown + std::string(inner - tty_width(shown), ' ') + "]";
			cursor_row = row;
			cursor_col = col + 1 + (int)tty_width(before.substr(start));
		} else if (is_button(p.id)) {
			std::string label = fit(text, cells - 4);
			// Spare cells are split around the label, the odd one to the right: "Start" in a
			// 10-cell button has pad 1 and becomes "[ Start  ]".
			size_t pad = cells - 4 - tty_width(label);
			piece = "[" + std::string(pad / 2 + 1, ' ') + label + std::string(pad - pad / 2 + 1, ' ') + "]";
		} else {
			piece = std::string(dialog_checked(d.st, p.id) ? "[X] " : "[ ] ") + fit(text, cells - 4);
		}
		at(out, row, col);
		if (!dialog_enabled(d.st, p.id))
			out += "\033[2m" + piece + "\033[0m";
		else if (focused && p.id != IDC_SEARCH_PATH)
			out += "\033[7m" + piece + "\033[0m";
		else
			out += piece;
	}
	// The browser is drawn last because it overlays the dialog.
	if (d.browser.open) {
		render_browser(out, d);
		out += "\033[?25l";
	} else if (d.focus == IDC_SEARCH_PATH) {
		at(out, cursor_row, cursor_col);
		out += "\033[?25h";
	} else {
		out += "\033[?25l";
	}
	return out;
}

// Decodes one key from the first n bytes. A used count of 0 means that more bytes are needed;
// otherwise the caller drops that many bytes and keeps the rest for the next call.
tty_key tty_decode_key(const char *b, size_t n, size_t *used)
{
	*used = 0;
	if (n == 0)
		return {TTY_KEY_NONE, 0};
	unsigned char c = (unsigned char)b[0];
	*used = 1;
	switch (c) {
	case '\t':
		return {TTY_KEY_TAB, 0};
	// With ICRNL switched off by raw_terminal, the Enter key arrives as a carriage return.
	case '\r':
	case '\n':
		return {TTY_KEY_ENTER, 0};
	case 0x7F:
	case 0x08:
		return {TTY_KEY_BACKSPACE, 0};
	case 0x03:  // Ctrl-C ends the dialog as Exit does
		return {TTY_KEY_ESCAPE, 0};
	case 0x1B:
		break;
	default:
		return {TTY_KEY_CHAR, (char)c};
	}
	if (n == 1)
		return {TTY_KEY_ESCAPE, 0};  // the caller waits a moment for more before deciding
	// Only the escape byte is consumed here, so the byte after it is decoded as a key of its own.
	if (b[1] != '[' && b[1] != 'O')
		return {TTY_KEY_ESCAPE, 0};
	size_t i = 2;
	while (i < n && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';'))
		i++;
	// The final byte of the sequence has not arrived, as with ESC [ 3 before its "~", so nothing
	// is consumed and read_key reads on.
	if (i >= n) {
		*used = 0;
		return {TTY_KEY_NONE, 0};
	}
	*used = i + 1;
	std::string params(b + 2, i - 2);
	switch (b[i]) {
	case 'A':
		return {TTY_KEY_UP, 0};
	case 'B':
		return {TTY_KEY_DOWN, 0};
	case 'C':
		return {TTY_KEY_RIGHT, 0};
	case 'D':
		return {TTY_KEY_LEFT, 0};
	case 'H':
		return {TTY_KEY_HOME, 0};
	case 'F':
		return {TTY_KEY_END, 0};
	case 'Z':
		return {TTY_KEY_BACKTAB, 0};
	case '~':
		if (params == "1" || params == "7")
			return {TTY_KEY_HOME, 0};
		if (params == "4" || params == "8")
			return {TTY_KEY_END, 0};
		if (params == "3")
			return {TTY_KEY_DELETE, 0};
		break;
	default:
		break;
	}
	return {TTY_KEY_NONE, 0};
}

namespace {

// The terminal in character mode on the alternate screen while it lives.
class raw_terminal {
public:
	raw_terminal()
	{
		ok = tcgetattr(STDIN_FILENO, &saved) == 0;
		if (!ok)
			return;
		struct termios raw = saved;
		// Without ICANON keys arrive without waiting for a line end, and without ISIG Ctrl-C comes
		// in as byte 0x03 instead of raising a signal that would skip the destructor.
		raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG | IEXTEN);
		raw.c_iflag &= ~(tcflag_t)(IXON | ICRNL);
		raw.c_cc[VMIN] = 1;
		raw.c_cc[VTIME] = 0;
		// Keys typed ahead are kept: they were meant for the dialog.
		ok = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
		if (ok)
			write_all("\033[?1049h");
	}
	~raw_terminal()
	{
		if (!ok)
			return;
		write_all("\033[0m\033[?25h\033[?1049l");
		// TCSADRAIN waits until the restoring sequences have been sent before the old settings
		// return.
		tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
	}
	bool usable() const { return ok; }
	static void write_all(const std::string &s)
	{
		size_t done = 0;
		// write may take only part of the string, so the loop goes on from where it stopped; an
		// error or a zero result drops the rest.
		while (done < s.size()) {
			ssize_t w = write(STDOUT_FILENO, s.data() + done, s.size() - done);
			if (w <= 0)
				return;
			done += (size_t)w;
		}
	}

private:
	struct termios saved;
	// True only once the settings were both saved and changed; otherwise the destructor leaves the
	// terminal alone.
	bool ok;
};

// The next key from the terminal; TTY_KEY_NONE at the end of input or on an error.
tty_key read_key(std::string &pending)
{
	for (;;) {
		size_t used = 0;
		tty_key k = tty_decode_key(pending.data(), pending.size(), &used);
		if (used > 0 && !(k.kind == TTY_KEY_ESCAPE && pending.size() == 1)) {
			pending.erase(0, used);
			return k;
		}
		// A lone escape is the Escape key unless more follows at once.
		struct pollfd p = {STDIN_FILENO, POLLIN, 0};
		// In milliseconds; -1 waits without limit. A zero result from poll can therefore only mean
		// that a lone escape got no successor.
		int timeout = pending == "\033" ? 50 : -1;
		int r = poll(&p, 1, timeout);
		if (r == 0) {
			pending.clear();
			return {TTY_KEY_ESCAPE, 0};
		}
		char buf[64];
		ssize_t got = r > 0 ? read(STDIN_FILENO, buf, sizeof(buf)) : -1;
		if (got <= 0)
			return {TTY_KEY_NONE, 0};
		// One read may bring several keys; those after the first stay in pending, which the caller
		// must keep between calls.
		pending.append(buf, (size_t)got);
	}
}

bool have_terminal()
{
	return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

}  // namespace

int dialog_run(std::string &path, uint32_t &flags)
{
	if (!have_terminal())
		return -1;
	// raw_terminal writes past the stdio buffer, so buffered output has to leave before the switch
	// to the alternate screen.
	fflush(stdout);
	raw_terminal term;
	if (!term.usable())
		return -1;
	tty_dialog d;
	tty_dialog_init(d, tty_locale_is_japanese());
	std::string pending;
	for (;;) {
		raw_terminal::write_all(tty_dialog_render(d));
		tty_key k = read_key(pending);
		// The end of input closes the dialog as the close box does.
		int r = k.kind == TTY_KEY_NONE ? 1 : tty_dialog_key(d, k);
		// The caller's path and flags change only on Start; after Exit they keep their values.
		if (r == 0) {
			path = d.st.path;
			flags = dialog_flags(d.st);
		}
		if (r == 0 || r == 1)
			return r;
	}
}

std::string dialog_string(int id)
{
	return tty_text(id, tty_locale_is_japanese());
}

void dialog_message(const std::string &text)
{
	if (!have_terminal())
		return;
	fflush(stdout);
	raw_terminal term;
	if (!term.usable())
		return;
	std::vector<std::string> lines;
	size_t start = 0;
	for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
		lines.push_back(text.substr(start, nl - start));
	// The text after the last line break, or the whole text when there is none, is a line too.
	lines.push_back(text.substr(start));
	size_t width = 20;
	for (const std::string &l : lines)
		width = std::max(width, tty_width(l) + 4);
	std::string out = "\033[0m\033[2J\033[?25l";
	render_frame(out, 2, 2, (int)width, (int)lines.size() + 5, "dashmire");
	for (size_t i = 0; i < lines.size(); i++) {
		at(out, 4 + (int)i, 4);
		out += lines[i];
	}
	// For two lines, the text takes rows 4 and 5, the button row 7 and the frame's lower edge row
	// 8. The button is 6 cells wide, so in a frame of width 20 it starts at column 2 + 7 = 9, with
	// 7 cells on either side.
	at(out, 5 + (int)lines.size(), 2 + (int)(width - 6) / 2);
	out += "\033[7m[ OK ]\033[0m";
	raw_terminal::write_all(out);
	std::string pending;
	for (;;) {
		tty_key k = read_key(pending);
		if (k.kind == TTY_KEY_NONE || k.kind == TTY_KEY_ENTER || k.kind == TTY_KEY_ESCAPE ||
		    (k.kind == TTY_KEY_CHAR && k.ch == ' '))
			return;
	}
}
