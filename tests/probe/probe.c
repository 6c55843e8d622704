/* Placeholder replaced by the host work: a probe program for process tests. */
int main(void) { return 0; }
