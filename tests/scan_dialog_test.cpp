// The scanner's dialog: the shared state machine; on POSIX the terminal dialog's keys, drawing
// and folder browser; on Windows the compiled resources in both languages and the live dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dialog.h"
#include "scan.h"

#ifdef _WIN32
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#else
#include <unistd.h>

#include "tty_dialog.h"
#endif

namespace {

// Exercises the scanner's dialog at three levels. The first tests drive the shared dialog state
// directly through its commands. On POSIX, decoded keys are then fed to the terminal dialog, which
// changes that same state, and the tests check focus, edited text, drawn output and the folder
// browser. On Windows the dialog template and string table are parsed out of the executable word
// by word. The last tests run the real window on the test thread while a second thread finds it
// and clicks its controls, with a shared flag to end the search once the dialog has returned.
TEST(DialogState, InitialisationClearsEveryBoxAndDisablesForceAndSwap)
{
	dialog_state st;
	// Dirties two boxes beforehand, so the checks below pass only if dialog_init clears old state.
	st.checked[0] = st.checked[5] = true;
	dialog_init(st, "c:\\");
	EXPECT_EQ(st.path, "c:\\");
	for (int id : {IDC_SCAN_ALL, IDC_REPORT_DIRS, IDC_EXACT, IDC_RESCUE, IDC_FORCE, IDC_SWAP})
		EXPECT_FALSE(dialog_checked(st, id)) << id;
	EXPECT_FALSE(dialog_enabled(st, IDC_FORCE));
	EXPECT_FALSE(dialog_enabled(st, IDC_SWAP));
	EXPECT_TRUE(dialog_enabled(st, IDC_RESCUE));
	EXPECT_EQ(dialog_flags(st), 0u);
}

// Follows 110 through three states: disabled and refused, enabled and checked, then disabled again
// with its check kept. Disabling a box does not clear it.
TEST(DialogState, RescueBoxEnablesForceAndSwapAndDisabledBoxesStillCount)
{
	dialog_state st;
	dialog_init(st, "c:\\");
	EXPECT_EQ(dialog_command(st, IDC_FORCE), DIALOG_CONTINUE);  // disabled: no change
	EXPECT_FALSE(dialog_checked(st, IDC_FORCE));
	dialog_command(st, IDC_RESCUE);
	EXPECT_TRUE(dialog_enabled(st, IDC_FORCE));
	dialog_command(st, IDC_FORCE);
	dialog_command(st, IDC_RESCUE);
	EXPECT_TRUE(dialog_checked(st, IDC_FORCE));
	EXPECT_FALSE(dialog_enabled(st, IDC_FORCE));
	EXPECT_EQ(dialog_command(st, IDC_START), 0);
	// 109 is off again by now, so the result is 110's flag alone, without SCAN_RESCUE. The flags
	// come from the checks and not from which boxes are enabled.
	EXPECT_EQ(dialog_flags(st), SCAN_FORCE);
}

// Toggles each box and compares the flags before and after, then tries the commands that are not
// boxes.
TEST(DialogState, EachBoxSetsItsFlagAndCommandsEndOrBrowse)
{
	// IDC_RESCUE must stay last. Toggling it in the loop unchecks it, which disables 110 and 111,
	// and a disabled box ignores its command.
	struct {
		int id;
		uint32_t flag;
	} boxes[] = {{IDC_SCAN_ALL, SCAN_ALL}, {IDC_REPORT_DIRS, SCAN_REPORT_DIRS}, {IDC_EXACT, SCAN_EXACT},
	             {IDC_FORCE, SCAN_FORCE}, {IDC_SWAP, SCAN_SWAP}, {IDC_RESCUE, SCAN_RESCUE}};
	dialog_state st;
	dialog_init(st, "c:\\");
	dialog_command(st, IDC_RESCUE);
	dialog_command(st, IDC_RESCUE);
	dialog_command(st, IDC_RESCUE);  // checked, and 110 and 111 enabled
	for (const auto &b : boxes) {
		SCOPED_TRACE(b.id);
		uint32_t before = dialog_flags(st);
		dialog_command(st, b.id);
		// XOR leaves just the bits that changed, so the check holds whether the toggle set the
		// flag or, as for 109, cleared it.
		EXPECT_EQ(dialog_flags(st) ^ before, b.flag);
		if (b.id != IDC_RESCUE) {
			dialog_command(st, b.id);
			EXPECT_EQ(dialog_flags(st), before);
		}
	}
	EXPECT_EQ(dialog_command(st, IDC_SELECT), DIALOG_BROWSE);
	EXPECT_EQ(dialog_command(st, IDC_EXIT), 1);
	EXPECT_EQ(dialog_command(st, 1), DIALOG_CONTINUE);  // IDOK: the dialog has no such button
	st.path = std::string(300, 'x');
	EXPECT_EQ(dialog_command(st, IDC_START), 0);
	// Start cuts a path that is too long to DIALOG_PATH_MAX - 1 characters, leaving room for a
	// terminator in a buffer of DIALOG_PATH_MAX.
	EXPECT_EQ(st.path.size(), DIALOG_PATH_MAX - 1);
}

#ifndef _WIN32

// Builds the key event for one typed byte. A character of several UTF-8 bytes arrives as several
// such events.
tty_key ch(char c)
{
	return {TTY_KEY_CHAR, c};
}

// The second member is the typed byte and is 0 for keys that are not text. SPACE is an ordinary
// character key: on a box it toggles.
const tty_key TAB{TTY_KEY_TAB, 0}, BACKTAB{TTY_KEY_BACKTAB, 0}, ENTER{TTY_KEY_ENTER, 0},
	ESCAPE{TTY_KEY_ESCAPE, 0}, SPACE{TTY_KEY_CHAR, ' '}, BACKSPACE{TTY_KEY_BACKSPACE, 0},
	LEFT{TTY_KEY_LEFT, 0}, RIGHT{TTY_KEY_RIGHT, 0}, HOME{TTY_KEY_HOME, 0}, DEL{TTY_KEY_DELETE, 0},
	DOWN{TTY_KEY_DOWN, 0};

// Each row gives the input bytes, the expected key and how many bytes the decoder uses up.
// TTY_KEY_NONE with 0 used marks an unfinished sequence whose bytes stay in the input; with 5 used
// it marks a complete but unknown one that is dropped. For ESC followed by x just the ESC is used,
// so x remains as the next key.
TEST(TtyDialog, KeysDecodeFromTerminalBytes)
{
	struct {
		std::string bytes;
		tty_key_kind kind;
		size_t used;
	} cases[] = {
		{"\t", TTY_KEY_TAB, 1},         {"\033[Z", TTY_KEY_BACKTAB, 3}, {"\r", TTY_KEY_ENTER, 1},
		{"\n", TTY_KEY_ENTER, 1},       {"\033[A", TTY_KEY_UP, 3},      {"\033OB", TTY_KEY_DOWN, 3},
		{"\033[C", TTY_KEY_RIGHT, 3},   {"\033[D", TTY_KEY_LEFT, 3},    {"\033[H", TTY_KEY_HOME, 3},
		{"\033[4~", TTY_KEY_END, 4},    {"\033[3~", TTY_KEY_DELETE, 4}, {"\x7f", TTY_KEY_BACKSPACE, 1},
		{"\x03", TTY_KEY_ESCAPE, 1},    {"\033", TTY_KEY_ESCAPE, 1},    {"\033x", TTY_KEY_ESCAPE, 1},
		{"\033[1;5", TTY_KEY_NONE, 0},  {"\033[99~", TTY_KEY_NONE, 5},  {"a", TTY_KEY_CHAR, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bytes);
		// 99 matches no row, so a decoder that forgets to set the count is caught.
		size_t used = 99;
		tty_key k = tty_decode_key(c.bytes.data(), c.bytes.size(), &used);
		EXPECT_EQ(k.kind, c.kind);
		EXPECT_EQ(used, c.used);
	}
}

// Feeds the keys in order and returns the result of the last one. A result from an earlier key is
// dropped, so the key under test has to come last.
int press(tty_dialog &d, const std::vector<tty_key> &keys)
{
	int r = DIALOG_CONTINUE;
	for (const tty_key &k : keys)
		r = tty_dialog_key(d, k);
	return r;
}

TEST(TtyDialog, KeyboardChecksBoxesSkipsDisabledOnesAndStartsWithTheirFlags)
{
	tty_dialog d;
	tty_dialog_init(d, false);
	EXPECT_EQ(d.focus, IDC_SEARCH_PATH);
	// Path, Select, 104, 105, 106, 109, then Start: 110 and 111 are disabled and skipped.
	press(d, {TAB, TAB, TAB, TAB, TAB, TAB});
	EXPECT_EQ(d.focus, IDC_START);
	// Back from Start the focus lands on 109, since 110 and 111 are still disabled. Checking 109
	// puts both into the tab order for the next step.
	press(d, {BACKTAB, SPACE});  // 109
	EXPECT_TRUE(dialog_checked(d.st, IDC_RESCUE));
	press(d, {TAB, SPACE, TAB, ENTER});  // 110 checked; Enter on a box does nothing
	EXPECT_TRUE(dialog_checked(d.st, IDC_FORCE));
	EXPECT_FALSE(dialog_checked(d.st, IDC_SWAP));
	press(d, {BACKTAB, BACKTAB, SPACE});  // 109 off: 110 stays checked, now disabled
	EXPECT_FALSE(dialog_enabled(d.st, IDC_FORCE));
	// From 109 three steps back pass 106 and 105 and reach 104.
	press(d, {BACKTAB, BACKTAB, BACKTAB, SPACE});  // 104
	EXPECT_EQ(d.focus, IDC_SCAN_ALL);
	// Down moves the focus as Tab does: 105, 106, 109, then Start, because 110 and 111 are
	// disabled again.
	EXPECT_EQ(press(d, {DOWN, DOWN, DOWN, DOWN}), DIALOG_CONTINUE);
	EXPECT_EQ(d.focus, IDC_START);
	EXPECT_EQ(press(d, {ENTER}), 0);
	EXPECT_EQ(dialog_flags(d.st), SCAN_ALL | SCAN_FORCE);
	tty_dialog_init(d, false);
	EXPECT_EQ(press(d, {ch('x'), ESCAPE}), 1);
	tty_dialog_init(d, false);
	// Backtab from the first control, the path box, wraps round to the last one, Exit.
	EXPECT_EQ(press(d, {BACKTAB, ENTER}), 1);  // Exit
}

// The path is held as UTF-8 bytes, but the cursor and both delete keys have to move by whole
// characters, or half of a two-byte letter would be left behind.
TEST(TtyDialog, EditBoxEditsWholeCharacters)
{
	tty_dialog d;
	tty_dialog_init(d, false);
	// Path and cursor are reset together, because the cursor is a byte offset into the path.
	d.st.path.clear();
	d.cursor = 0;
	for (char c : std::string("/d\xC3\xA9j\xC3\xA0"))  // "/déjà"
		tty_dialog_key(d, ch(c));
	EXPECT_EQ(d.st.path, "/d\xC3\xA9j\xC3\xA0");
	// Backspace takes both bytes of the last letter. The two Lefts cross j and then the two-byte
	// letter, and Delete removes that letter, leaving the cursor between d and j.
	press(d, {BACKSPACE, LEFT, LEFT, DEL});  // drops à, then é
	EXPECT_EQ(d.st.path, "/dj");
	// Home and Delete drop the slash, Right steps over d, and x goes in before j: "/dj" becomes
	// "dj", then "dxj".
	press(d, {HOME, DEL, RIGHT, ch('x'), ch('\x01')});  // a control byte is no text
	EXPECT_EQ(d.st.path, "dxj");
	d.st.path = std::string(DIALOG_PATH_MAX - 1, 'a');
	d.cursor = d.st.path.size();
	tty_dialog_key(d, ch('b'));
	// At the maximum length a further character is refused, and the path does not grow.
	EXPECT_EQ(d.st.path.size(), DIALOG_PATH_MAX - 1);
}

// Searches the drawn text for each label instead of comparing the whole screen, so colours and
// borders may change without breaking the test.
TEST(TtyDialog, ScreenShowsTheControlsInTheLocalesLanguage)
{
	tty_dialog d;
	tty_dialog_init(d, false);
	std::string en = tty_dialog_render(d);
	for (const char *t : {"dashmire", "Search Path", "Options", "[ ] Scan all files", "Report compression directories",
	                      "Report exactly broken file only", "Select", "Start", "Exit", "Try to rescue files",
	                      "Force rename and overwrite", "Swap rescued file for original"})
		EXPECT_NE(en.find(t), std::string::npos) << t;
	// The disabled boxes are dim; the layout is the resource's (row 2 + y / 13, column 1 + x / 4).
	EXPECT_NE(en.find("\033[10;9H\033[2m[ ] Force rename and overwrite"), std::string::npos);
	// Box 104 lies at x 25, y 54 in the resource: row 2 + 54 / 13 = 6, column 1 + 25 / 4 = 7. Box
	// 110 above, at 35 and 106, gives row 10 and column 9.
	EXPECT_NE(en.find("\033[6;7H[ ] Scan all files"), std::string::npos);
	d.japanese = true;
	dialog_command(d.st, IDC_RESCUE);
	std::string ja = tty_dialog_render(d);
	for (const char *t : {"検索パス", "オプション", "非圧縮ファイルも検査する", "圧縮ディレクトリの名前も報告する",
	                      "見落としよりも誤検出を減らす", "参照", "開始", "終了", "[X] ファイルの救出を試みる",
	                      "ファイルの名前変更と上書きを許可する", "救出したファイルを元のファイルと入れ替える"})
		EXPECT_NE(ja.find(t), std::string::npos) << t;
	EXPECT_EQ(ja.find("\033[2m"), std::string::npos);  // 110 and 111 are enabled now
	// Width counts terminal columns, not bytes: each of these two Japanese characters takes two
	// columns, while the accented letter below takes one column for its two bytes.
	EXPECT_EQ(tty_width("救出"), 4u);
	EXPECT_EQ(tty_width("a\xC3\xA9"), 2u);
	EXPECT_STREQ(tty_text(IDS_COMPLETED, false),
	             "Scanning was completed. Please check a logfile 00check.log .\nPush OK to exit.");
	EXPECT_STREQ(tty_text(IDS_SELECT_TITLE, true), "検査するディレクトリを選択してください");
}

// Works on a real directory tree named after the process id, so that parallel runs do not meet.
TEST(TtyDialog, FolderBrowserOpensAtTheEditBoxAndChoosesAFolder)
{
	namespace fs = std::filesystem;
	fs::path root = fs::temp_directory_path() / ("tty_browse_" + std::to_string(getpid()));
	fs::create_directories(root / "beta" / "inner");
	fs::create_directories(root / "alpha");
	tty_dialog d;
	tty_dialog_init(d, false);
	d.st.path = root.string();
	press(d, {TAB, ENTER});  // Select
	ASSERT_TRUE(d.browser.open);
	EXPECT_EQ(d.browser.dir, root.string());
	// The order matters here: the key sequences below count Down presses from "." to reach an
	// entry, so a wrong list stops the test.
	ASSERT_EQ(d.browser.entries, (std::vector<std::string>{".", "..", "alpha", "beta"}));
	press(d, {DOWN, DOWN, DOWN, ENTER});  // into beta
	EXPECT_EQ(d.browser.dir, (root / "beta").string());
	EXPECT_NE(tty_dialog_render(d).find("Select directory to scan"), std::string::npos);
	press(d, {ESCAPE});  // cancel changes nothing
	EXPECT_FALSE(d.browser.open);
	EXPECT_EQ(d.st.path, root.string());
	// Focus is still on Select after the cancel, so Enter opens the browser again. Right enters
	// beta, Enter enters inner, and Left goes back up to beta with "." selected, which the last
	// Enter chooses.
	press(d, {ENTER, DOWN, DOWN, DOWN, RIGHT, DOWN, DOWN, ENTER, LEFT, ENTER});
	EXPECT_FALSE(d.browser.open);
	EXPECT_EQ(d.st.path, (root / "beta").string());  // inner, then up, then "." chosen
	EXPECT_EQ(d.focus, IDC_SELECT);
	fs::remove_all(root);
}

TEST(TtyDialog, NoTerminalMeansNoDialog)
{
	// The test needs at least one of the two streams not to be a terminal; with both on a
	// terminal, dialog_run would wait for keys.
	if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
		GTEST_SKIP() << "run from a terminal";
	std::string path;
	uint32_t flags = 0;
	EXPECT_EQ(dialog_run(path, flags), -1);
}

#else

// ---- the compiled resources ----

struct item {
	uint16_t id;
	uint16_t atom;  // 0x80 button, 0x81 edit, 0x82 static
	std::u16string text;
	// Position and size in dialog units, as the template stores them.
	int16_t x, y, cx, cy;
	uint32_t style;  // the bits that tell the kind of control
};

// The template's header fields followed by its controls in resource order. Caption, font and
// points stand in the variable part behind the fixed header.
struct parsed_dialog {
	uint32_t style;
	int16_t x, y, cx, cy;
	std::u16string caption, font;
	uint16_t points;
	std::vector<item> items;
};

// Reads one variable field of a dialog template and returns the position after it. The word 0xFFFF
// means that an ordinal follows; otherwise it is a zero-terminated UTF-16 string, where an empty
// one is a single zero word. Either output may be null to skip the value, and the output of the
// form not found is left unchanged.
const uint16_t *sz_or_ord(const uint16_t *p, std::u16string *text, uint16_t *atom)
{
	if (*p == 0xFFFF) {
		if (atom)
			*atom = p[1];
		return p + 2;
	}
	std::u16string s;
	while (*p)
		s += (char16_t)*p++;
	if (text)
		*text = s;
	return p + 1;
}

// Walks the template in its binary order: fixed header, menu, class, caption, optional font, then
// the controls. Each step relies on the one before having stopped at exactly the right word.
bool parse_dialog(LANGID lang, parsed_dialog &d)
{
	HRSRC r = FindResourceExA(nullptr, (LPCSTR)RT_DIALOG, MAKEINTRESOURCEA(IDD_DASHMIRE), lang);
	if (!r)
		return false;
	const uint8_t *b = (const uint8_t *)LockResource(LoadResource(nullptr, r));
	const DLGTEMPLATE *t = (const DLGTEMPLATE *)b;
	d.style = t->style;
	d.x = t->x;
	d.y = t->y;
	d.cx = t->cx;
	d.cy = t->cy;
	const uint16_t *p = (const uint16_t *)(t + 1);
	p = sz_or_ord(p, nullptr, nullptr);  // menu
	p = sz_or_ord(p, nullptr, nullptr);  // class
	p = sz_or_ord(p, &d.caption, nullptr);
	d.points = 0;
	// Point size and font name are present only with DS_SETFONT. Reading them without it would
	// swallow the start of the first control.
	if (t->style & DS_SETFONT) {
		d.points = *p++;
		p = sz_or_ord(p, &d.font, nullptr);
	}
	for (int i = 0; i < t->cdit; i++) {
		// Each control starts on a 4-byte boundary. Adding 3 and clearing the low two bits rounds
		// up: an address ending in 2 moves to 4, and one ending in 4 stays.
		p = (const uint16_t *)(((uintptr_t)p + 3) & ~(uintptr_t)3);
		const DLGITEMTEMPLATE *it = (const DLGITEMTEMPLATE *)p;
		item e{it->id, 0, u"", it->x, it->y, it->cx, it->cy, it->style};
		p = (const uint16_t *)(it + 1);
		p = sz_or_ord(p, nullptr, &e.atom);
		p = sz_or_ord(p, &e.text, nullptr);
		// The creation data begins with its size in bytes, halved here to count words. With size 0
		// just the size word is skipped.
		p += 1 + *p / 2;  // creation data
		d.items.push_back(e);
	}
	return true;
}

// String resources are stored in blocks of 16, numbered from 1. Id 200 is in block 200 / 16 + 1 =
// 13, at index 200 % 16 = 8.
std::u16string load_string(LANGID lang, int id)
{
	HRSRC r = FindResourceExA(nullptr, (LPCSTR)RT_STRING, MAKEINTRESOURCEA(id / 16 + 1), lang);
	if (!r)
		return u"(none)";
	const uint16_t *p = (const uint16_t *)LockResource(LoadResource(nullptr, r));
	// Each string is a length word followed by that many characters with no terminator, so unused
	// slots still take one word.
	for (int i = 0; i < id % 16; i++)
		p += 1 + *p;
	return std::u16string((const char16_t *)p + 1, *p);
}

TEST(DialogResource, BothLanguagesHoldTheControlsTextsAndPlaces)
{
	constexpr uint32_t CHECK = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_CHECKBOX;
	constexpr uint32_t PUSH = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
	struct expected_item {
		uint16_t id, atom;
		const char16_t *en, *ja;
		int16_t x, y, cx, cy;
		uint32_t style;
	} items[] = {
		{101, 0x82, u"Search Path", u"検索パス", 15, 11, 98, 12, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT},
		{102, 0x81, u"", u"", 15, 23, 205, 12, WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
		{103, 0x80, u"Options", u"オプション", 15, 39, 254, 99, WS_CHILD | WS_VISIBLE | BS_GROUPBOX},
		{104, 0x80, u"Scan all files", u"非圧縮ファイルも検査する", 25, 54, 234, 10, CHECK},
		{105, 0x80, u"Report compression directories", u"圧縮ディレクトリの名前も報告する", 25, 67, 234, 10, CHECK},
		{106, 0x80, u"Report exactly broken file only", u"見落としよりも誤検出を減らす", 25, 80, 234, 10, CHECK},
		{107, 0x80, u"Select", u"参照", 226, 22, 40, 14, PUSH},
		{108, 0x80, u"Start", u"開始", 175, 152, 40, 14, PUSH},
		{2, 0x80, u"Exit", u"終了", 222, 152, 40, 14, PUSH},
		{109, 0x80, u"Try to rescue files", u"ファイルの救出を試みる", 25, 93, 234, 10, CHECK},
		{110, 0x80, u"Force rename and overwrite", u"ファイルの名前変更と上書きを許可する", 35, 106, 224, 10, CHECK},
		{111, 0x80, u"Swap rescued file for original", u"救出したファイルを元のファイルと入れ替える", 35, 119, 224, 10, CHECK},
	};
	// 1033 is U.S. English and 1041 is Japanese. Each is looked up by its own id.
	for (LANGID lang : {(LANGID)1033, (LANGID)1041}) {
		SCOPED_TRACE(lang);
		bool ja = lang == 1041;
		parsed_dialog d;
		ASSERT_TRUE(parse_dialog(lang, d));
		// DS_SETFONT is masked out because the two languages differ in it; the next line checks it
		// separately.
		EXPECT_EQ(d.style & ~(uint32_t)DS_SETFONT, (uint32_t)(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU));
		EXPECT_EQ((d.style & DS_SETFONT) != 0, ja);
		EXPECT_EQ(d.x, 56);
		EXPECT_EQ(d.y, 17);
		EXPECT_EQ(d.cx, 282);
		EXPECT_EQ(d.cy, 177);
		EXPECT_TRUE(d.caption == u"dashmire");
		if (ja) {
			EXPECT_TRUE(d.font == u"MS PGothic");
			EXPECT_EQ(d.points, 10);
		}
		// Must stop the test on a mismatch, since the loop indexes the expected table with the
		// parsed count.
		ASSERT_EQ(d.items.size(), sizeof(items) / sizeof(items[0]));
		for (size_t i = 0; i < d.items.size(); i++) {
			const item &got = d.items[i];
			const expected_item &want = items[i];
			SCOPED_TRACE(want.id);
			EXPECT_EQ(got.id, want.id);
			EXPECT_EQ(got.atom, want.atom);
			EXPECT_TRUE(got.text == (ja ? want.ja : want.en));
			EXPECT_EQ(got.x, want.x);
			EXPECT_EQ(got.y, want.y);
			EXPECT_EQ(got.cx, want.cx);
			EXPECT_EQ(got.cy, want.cy);
			EXPECT_EQ(got.style, want.style);
		}
	}
	EXPECT_TRUE(load_string(1033, 200) ==
	            u"Scanning was completed. Please check a logfile 00check.log .\nPush OK to exit.");
	EXPECT_TRUE(load_string(1033, 201) == u"Select directory to scan");
	EXPECT_TRUE(load_string(1041, 200) ==
	            u"検査が完了しました。ログファイル 00check.log を確認してください。\nOK を押すと終了します。");
	EXPECT_TRUE(load_string(1041, 201) == u"検査するディレクトリを選択してください");
}

// ---- the live dialog, where a display is there to show it ----

std::atomic<bool> dialog_over;

// Only the test run on its own virtual display shows the dialog; elsewhere a desktop that another
// test brought up could vanish under it.
bool live_display()
{
	return getenv("SCAN_DIALOG_DISPLAY") != nullptr;
}

// Our own dialog: another test process may show one on the same desktop.
BOOL CALLBACK find_own_dialog(HWND h, LPARAM found)
{
	DWORD pid = 0;
	GetWindowThreadProcessId(h, &pid);
	char title[32];
	// The process id alone is not enough, because the process may own other top-level windows.
	// Title and Start button together pick out the dialog.
	if (pid == GetCurrentProcessId() && GetWindowTextA(h, title, sizeof(title)) > 0 &&
	    strcmp(title, "dashmire") == 0 && GetDlgItem(h, IDC_START)) {
		*(HWND *)found = h;
		// FALSE ends the enumeration at the first match.
		return FALSE;
	}
	return TRUE;
}

// Polls every 25 ms for up to 400 rounds, about 10 seconds, and returns null on timeout or once
// dialog_over is set.
HWND wait_for_dialog()
{
	// Bounded: the dialog either shows or dialog_run has already returned.
	for (int i = 0; i < 400 && !dialog_over; i++) {
		HWND h = nullptr;
		EnumWindows(find_own_dialog, (LPARAM)&h);
		if (h)
			return h;
		Sleep(25);
	}
	return nullptr;
}

// SendMessage returns after the dialog's thread has handled the click, so the caller can read the
// new state at once.
void click(HWND dlg, int id)
{
	SendMessageA(GetDlgItem(dlg, id), BM_CLICK, 0, 0);
}

TEST(DialogLive, StartGivesTheFlagsOfTheCheckedBoxes)
{
	if (!live_display())
		GTEST_SKIP() << "runs under xvfb-run as scan_dialog_test_display";
	// The driver thread only records what it saw; the test thread checks the values after the
	// join.
	struct seen {
		bool force_disabled_at_start = false, force_checked_while_disabled = false;
		bool notification_ignored = false;
	} s;
	// Must be cleared before the driver starts, or the flag left by an earlier test would end its
	// search immediately.
	dialog_over = false;
	std::thread driver([&s]() {
		HWND h = wait_for_dialog();
		if (!h)
			return;
		s.force_disabled_at_start = !IsWindowEnabled(GetDlgItem(h, IDC_FORCE));
		click(h, IDC_FORCE);  // disabled: nothing
		click(h, IDC_RESCUE);
		click(h, IDC_FORCE);
		click(h, IDC_RESCUE);
		s.force_checked_while_disabled = IsDlgButtonChecked(h, IDC_FORCE) == BST_CHECKED &&
		                                 !IsWindowEnabled(GetDlgItem(h, IDC_FORCE));
		// A focus notification carries the same control id as a click. Only the notification code
		// tells them apart, and it must not toggle the box.
		SendMessageA(h, WM_COMMAND, MAKEWPARAM(IDC_SCAN_ALL, BN_SETFOCUS), 0);
		s.notification_ignored = IsDlgButtonChecked(h, IDC_SCAN_ALL) == BST_UNCHECKED;
		click(h, IDC_EXACT);
		SetDlgItemTextA(h, IDC_SEARCH_PATH, "D:\\data");
		click(h, IDC_START);
	});
	std::string path;
	uint32_t flags = 0;
	int r = dialog_run(path, flags);
	// Set before the join: if dialog_run returned without showing a window, this releases the
	// driver from its wait.
	dialog_over = true;
	driver.join();
	if (r == -1)
		GTEST_SKIP() << "no display to show the dialog on";
	EXPECT_EQ(r, 0);
	EXPECT_EQ(path, "D:\\data");
	EXPECT_EQ(flags, SCAN_EXACT | SCAN_FORCE);
	EXPECT_TRUE(s.force_disabled_at_start);
	EXPECT_TRUE(s.force_checked_while_disabled);
	EXPECT_TRUE(s.notification_ignored);
}

// Both ways out must give 1 and leave the caller's path and flags alone, although a box was
// checked before leaving.
TEST(DialogLive, ExitAndTheCloseBoxEndWithOne)
{
	if (!live_display())
		GTEST_SKIP() << "runs under xvfb-run as scan_dialog_test_display";
	for (bool close_box : {false, true}) {
		dialog_over = false;
		std::thread driver([close_box]() {
			HWND h = wait_for_dialog();
			if (!h)
				return;
			click(h, IDC_SCAN_ALL);
			if (close_box)
				SendMessageA(h, WM_SYSCOMMAND, SC_CLOSE, 0);
			else
				click(h, IDC_EXIT);
		});
		std::string path = "unchanged";
		uint32_t flags = 0;
		int r = dialog_run(path, flags);
		dialog_over = true;
		driver.join();
		if (r == -1)
			GTEST_SKIP() << "no display to show the dialog on";
		EXPECT_EQ(r, 1);
		EXPECT_EQ(path, "unchanged");
		EXPECT_EQ(flags, 0u);
	}
}

#endif

}  // namespace
