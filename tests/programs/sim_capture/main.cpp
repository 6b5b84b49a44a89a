// Placeholder until the scenario program arrives with record mode.
int main() { return 0; }
