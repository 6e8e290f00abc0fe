# The pipe interface, the overlapped Windows pipe, the named-pipe factory with its access list,
# and the Windows utilities.

tolvane_add_library(tolvane_ipc_pipes_api INTERFACE)
