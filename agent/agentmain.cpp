// Process entry; completed by the settings and service-control work.
int main() { return 0; }
