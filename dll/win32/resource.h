// Resource ids of the library's dialog, images and controls.
#pragma once

#define IDR_MAINFRAME 128
#define IDD_DETAIL 161
#define IDB_PEERS 178
#define IDI_CHANNEL 179
#define IDC_BUILD 1000
#define IDC_TREE 1005
#define IDC_LIST 1028
