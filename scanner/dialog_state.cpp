// The dialog's state machine, shared by the Windows dialog procedure and the terminal dialog.
#include "dialog.h"
#include "scan.h"

namespace {

// Keeps the dialog's rules apart from its display: the caller passes in a dialog_state and acts on
// the code dialog_command returns. CHECK_IDS, CHECK_FLAGS and the checked array run in parallel,
// so one index names a box, its scan flag and its state, and a new order must be made in all
// three. dialog_init must come first, as it sets the start values.
constexpr int CHECK_IDS[6] = {IDC_SCAN_ALL, IDC_REPORT_DIRS, IDC_EXACT, IDC_RESCUE, IDC_FORCE, IDC_SWAP};
constexpr uint32_t CHECK_FLAGS[6] = {SCAN_ALL, SCAN_REPORT_DIRS, SCAN_EXACT, SCAN_RESCUE, SCAN_FORCE, SCAN_SWAP};

int check_index(int id)
{
	for (int i = 0; i < 6; i++)
		if (CHECK_IDS[i] == id)
			return i;
	return -1;
}

}  // namespace

void dialog_init(dialog_state &st, const char *initial_path)
{
	st.path = initial_path;
	for (bool &c : st.checked)
		c = false;
	st.force_swap_enabled = false;
}

bool dialog_checked(const dialog_state &st, int id)
{
	int i = check_index(id);
	return i >= 0 && st.checked[i];
}

bool dialog_enabled(const dialog_state &st, int id)
{
	if (id == IDC_FORCE || id == IDC_SWAP)
		return st.force_swap_enabled;
	return true;
}

int dialog_command(dialog_state &st, int id)
{
	if (!dialog_enabled(st, id))
		return DIALOG_CONTINUE;
	switch (id) {
	case IDC_SELECT:
		return DIALOG_BROWSE;
	case IDC_START:
		// The limit leaves room for the terminating zero: a 300-byte path is cut to 259.
		if (st.path.size() > DIALOG_PATH_MAX - 1)
			st.path.resize(DIALOG_PATH_MAX - 1);
		return 0;
	case IDC_EXIT:
		return 1;
	default:
		break;
	}
	int i = check_index(id);
	if (i < 0)
		return DIALOG_CONTINUE;
	st.checked[i] = !st.checked[i];
	// 110 and 111 follow 109; their check states are kept.
	if (id == IDC_RESCUE)
		st.force_swap_enabled = st.checked[i];
	return DIALOG_CONTINUE;
}

uint32_t dialog_flags(const dialog_state &st)
{
	uint32_t flags = 0;
	for (int i = 0; i < 6; i++)
		if (st.checked[i])
			flags |= CHECK_FLAGS[i];
	return flags;
}
