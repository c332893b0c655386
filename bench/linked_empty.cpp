// An empty program linked with the libraries of rulechat's transport: the start-up floor of any
// program that links them, beside which rulechat's own start-up is measured.
int main() { return 0; }
