/* The hook pointers of tw_hooks.h: unset until the program sets them. */
#include "tw_hooks.h"

#include <stddef.h>

tw_tcp_inpacket_hook tw_tcp_inpacket_fn = NULL;
