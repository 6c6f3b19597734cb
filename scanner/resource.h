/* Resource ids of dashmire's dialog and string table; read by the resource compiler and by C++. */
#ifndef DASHMIRE_RESOURCE_H
#define DASHMIRE_RESOURCE_H

#define IDD_DASHMIRE 100
#define IDC_SEARCH_LABEL 101
#define IDC_SEARCH_PATH 102
#define IDC_OPTIONS 103
#define IDC_SCAN_ALL 104
#define IDC_REPORT_DIRS 105
#define IDC_EXACT 106
#define IDC_SELECT 107
#define IDC_START 108
#define IDC_EXIT 2
#define IDC_RESCUE 109
#define IDC_FORCE 110
#define IDC_SWAP 111
#define IDS_COMPLETED 200
#define IDS_SELECT_TITLE 201

#endif
