// Entry point of the login-alert service.
int main() { return 0; }
