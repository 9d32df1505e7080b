#pragma once
// Checks of the account storage and the response envelope on the real machine.

// 0 when every check passes, else the number of the first failing check.
int account_selftest();
