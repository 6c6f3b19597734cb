// The Windows dialog: resource 100 run modally by a procedure that toggles its plain check boxes
// through the shared state machine, the shell's folder browser, and the final message box.
#include "win32.h"

#include <shlobj.h>

#include "dialog.h"

namespace {

constexpr int STRING_MAX = 1024;
constexpr int BOX_IDS[6] = {IDC_SCAN_ALL, IDC_REPORT_DIRS, IDC_EXACT, IDC_RESCUE, IDC_FORCE, IDC_SWAP};

dialog_state state;

std::string edit_text(HWND dlg)
{
	char buf[DIALOG_PATH_MAX];
	UINT n = GetDlgItemTextA(dlg, IDC_SEARCH_PATH, buf, sizeof(buf));
	return std::string(buf, n);
}

// The controls show the state machine's view.
void sync_controls(HWND dlg)
{
	for (int id : BOX_IDS)
		CheckDlgButton(dlg, id, dialog_checked(state, id) ? BST_CHECKED : BST_UNCHECKED);
	EnableWindow(GetDlgItem(dlg, IDC_FORCE), dialog_enabled(state, IDC_FORCE));
	EnableWindow(GetDlgItem(dlg, IDC_SWAP), dialog_enabled(state, IDC_SWAP));
}

int CALLBACK browse_callback(HWND browser, UINT msg, LPARAM, LPARAM data)
{
	if (msg == BFFM_INITIALIZED) {
		std::string path = edit_text((HWND)data);
		SendMessageA(browser, BFFM_SETSELECTIONA, TRUE, (LPARAM)path.c_str());
	}
	return 0;
}

void browse_for_folder(HWND dlg)
{
	std::string title = dialog_string(IDS_SELECT_TITLE);
	BROWSEINFOA bi{};
	bi.hwndOwner = dlg;
	bi.pidlRoot = nullptr;
	bi.lpszTitle = title.c_str();
	bi.ulFlags = BIF_RETURNONLYFSDIRS;
	bi.lpfn = browse_callback;
	bi.lParam = (LPARAM)dlg;
	// The browser needs COM on this thread.
	HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
	PIDLIST_ABSOLUTE pidl = SHBrowseForFolderA(&bi);
	if (pidl) {
		char path[MAX_PATH];
		if (SHGetPathFromIDListA(pidl, path))
			SetDlgItemTextA(dlg, IDC_SEARCH_PATH, path);
		CoTaskMemFree(pidl);
	}
	if (SUCCEEDED(com))
		CoUninitialize();
}

INT_PTR CALLBACK dialog_proc(HWND dlg, UINT msg, WPARAM wparam, LPARAM)
{
	switch (msg) {
	case WM_INITDIALOG:
		dialog_init(state, "c:\\");
		SetDlgItemTextA(dlg, IDC_SEARCH_PATH, state.path.c_str());
		sync_controls(dlg);
		return TRUE;
	case WM_COMMAND: {
		// The whole word: a notification code in the high word is no click.
		if (wparam > 0xFFFF)
			return FALSE;
		int id = (int)wparam;
		if (id == IDC_START)
			state.path = edit_text(dlg);
		int r = dialog_command(state, id);
		if (r == DIALOG_BROWSE)
			browse_for_folder(dlg);
		sync_controls(dlg);
		if (r == 0 || r == 1)
			EndDialog(dlg, r);
		return TRUE;
	}
	default:
		return FALSE;
	}
}

}  // namespace

int dialog_run(std::string &path, uint32_t &flags)
{
	INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_DASHMIRE), nullptr,
	                            dialog_proc, 0);
	if (r == 0) {
		path = state.path;
		flags = dialog_flags(state);
	}
	return r == 0 || r == 1 ? (int)r : -1;
}

std::string dialog_string(int id)
{
	char buf[STRING_MAX];
	int n = LoadStringA(GetModuleHandleA(nullptr), (UINT)id, buf, sizeof(buf));
	return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

void dialog_message(const std::string &text)
{
	MessageBoxA(nullptr, text.c_str(), "dashmire", MB_OK);
}
