#ifndef KESTRELMOOR_COMMAND_IDS_H
#define KESTRELMOOR_COMMAND_IDS_H
/* Command, control and resource ids. Plain defines, so that the resource compiler reads them too. */

#define IDD_MAIN 1020
#define IDC_HOST_NAME 1300
#define IDC_ADDRESS 1301
#define IDC_CONNECTION_COUNT 1302
#define IDC_COPY 2123

#define IDR_MAIN_MENU 2080
#define IDR_ACCELERATORS 2380
#define IDI_MAIN 8502

#define IDM_EXIT 2120
#define IDM_UNDO 2121
#define IDM_CUT 2122
#define IDM_COPY 2123
#define IDM_PASTE 2124
#define IDM_DELETE 2125
#define IDM_ABOUT 2191

#define CMD_START_LISTENING 2400
#define CMD_CLIENT_ACCEPTED 2404
#define CMD_LISTENING_ENDED 2405
/* Every second while listening: clients that have not said hello in time are closed. */
#define CMD_CHECK_HELLO_TIMEOUT 2406
/* The port mapping worker has news: the mapping is made, renewed or has failed. */
#define CMD_PORT_MAPPING_KNOWN 2407
/* Re-read the settings that may change while serving and reopen the log (SIGHUP on Linux). */
#define CMD_RELOAD_SETTINGS 2408
/* Reopen the log alone, after a rotation moved it away (SIGUSR1 on Linux). */
#define CMD_REOPEN_LOG 2409
/* Hand every client over to a new run of the installed program and end (SIGUSR2 on Linux). */
#define CMD_HAND_OVER 2420
/* Put every client and the state in the service manager's store for the restart under way, and end
   (SIGRTMIN+1 on Linux, sent by the unit's ExecStop= during `systemctl restart`). */
#define CMD_STORE_FOR_RESTART 2421

#endif
