module example.mod {
    exports com.example.mod;
}
