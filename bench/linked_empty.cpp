// An empty program linked with rulechat's libraries (the transport's and the line editor): the
// start-up floor of any program that links them, beside which rulechat's own start-up is measured.
int main() { return 0; }
